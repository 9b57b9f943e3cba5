// Fuzzes the native-messaging host's one exchange with a browser: the input
// is everything the browser writes. At most one reply frame comes out, with
// a length that matches it and stays in bounds, and only for a request that
// is one JSON object of at most 4,096 bytes.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "app/browserbridge/native_messaging_host.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

int memoryFile(const char* name) {
    const int fd = ::memfd_create(name, MFD_CLOEXEC);
    check(fd >= 0);
    return fd;
}

std::string contents(int fd) {
    std::string text;
    ::lseek(fd, 0, SEEK_SET);
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const int input = memoryFile("browser-input");
    static const int output = memoryFile("browser-output");
    check(::ftruncate(input, 0) == 0 && ::ftruncate(output, 0) == 0);
    check(::pwrite(input, data, size, 0) == static_cast<ssize_t>(size));
    ::lseek(input, 0, SEEK_SET);
    ::lseek(output, 0, SEEK_SET);

    bool handled = false;
    // The handler answers with the request itself, the first byte of the
    // input choosing whether to pad it past the reply limit.
    qm::NativeMessagingHost::exchange(input, output, [&](qm::json::Json request) {
        check(request.is_object());
        handled = true;
        if (size > 4 && data[4] == 'P') request["padding"] = std::string(70'000, 'p');
        return request;
    });

    const std::string written = contents(output);
    if (!handled) {
        check(written.empty());
        return 0;
    }
    check(size >= 4);
    const std::uint32_t length = static_cast<std::uint32_t>(data[0]) | static_cast<std::uint32_t>(data[1]) << 8 |
                                 static_cast<std::uint32_t>(data[2]) << 16 | static_cast<std::uint32_t>(data[3]) << 24;
    check(length >= 1 && length <= qm::NativeMessagingHost::maximumRequestBytes);
    if (written.empty()) return 0;  // the reply was over its limit
    check(written.size() >= 4);
    const std::uint32_t replyLength =
        static_cast<std::uint8_t>(written[0]) | static_cast<std::uint8_t>(written[1]) << 8 |
        static_cast<std::uint8_t>(written[2]) << 16 | static_cast<std::uint32_t>(static_cast<std::uint8_t>(written[3])) << 24;
    check(replyLength == written.size() - 4 && replyLength <= qm::NativeMessagingHost::maximumReplyBytes);
    return 0;
}
