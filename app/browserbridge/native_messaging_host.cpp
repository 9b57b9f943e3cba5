/*
 * Reads one length-prefixed JSON request, passes it to a handler and writes the reply in the same
 * framing. The stages run in strict order and a failed one returns before anything is written. The
 * reply frame is built whole in memory first, so only a failing write can leave part of it on the
 * output.
 */
#include "app/browserbridge/native_messaging_host.hpp"

#include <unistd.h>

#include <cerrno>

namespace qm {

// The whole buffer is allocated before reading, so a count taken from input has to be bounded
// first, as the exchange does.
std::optional<Bytes> NativeMessagingHost::readExactly(int input, std::size_t count) {
    Bytes bytes(count);
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::read(input, bytes.data() + have, count - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        have += static_cast<std::size_t>(got);
    }
    return bytes;
}

bool NativeMessagingHost::writeAll(int output, const Bytes& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t wrote = ::write(output, bytes.data() + sent, bytes.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

std::optional<Bytes> NativeMessagingHost::replyFrame(const json::Json& reply) {
    const std::string body = json::encodeText(reply);
    // The limit covers the encoded body alone; the 4 length bytes come on top of it.
    if (body.size() > maximumReplyBytes) return std::nullopt;
    Bytes frame;
    frame.reserve(4 + body.size());
    const auto length = static_cast<std::uint32_t>(body.size());
    // Lowest byte first: a body of 300 bytes (0x12C) gives 2C 01 00 00.
    for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
}

void NativeMessagingHost::exchange(int input, int output, const Handler& handle) {
    const auto header = readExactly(input, 4);
    if (!header) return;
    // Each byte is widened to unsigned before the shift; as a plain int, a high byte of 0x80 or
    // more would be shifted into the sign bit.
    const std::uint32_t length = static_cast<std::uint32_t>((*header)[0]) |
                                 static_cast<std::uint32_t>((*header)[1]) << 8 |
                                 static_cast<std::uint32_t>((*header)[2]) << 16 |
                                 static_cast<std::uint32_t>((*header)[3]) << 24;
    // Checked before the body is read, so a huge announced length never causes an allocation.
    if (length == 0 || length > maximumRequestBytes) return;
    const auto body = readExactly(input, length);
    if (!body) return;

    json::Json request;
    try {
        request = json::parse(*body);
    } catch (const Error&) {
        return;  // not JSON: no answer
    }
    if (!request.is_object()) return;

    json::Json reply;
    try {
        reply = handle(std::move(request));
    } catch (const Error&) {
        return;  // the reply could not be made
    }
    const auto frame = replyFrame(reply);
    if (!frame) return;
    writeAll(output, *frame);
}

}  // namespace qm
