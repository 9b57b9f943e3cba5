#pragma once

// The native-messaging host's one exchange with a browser: a request frame
// (4-byte little-endian length, 1 to 4096 bytes of JSON whose top level is an
// object) on the input, at most one reply frame (length, then compact JSON of
// at most 65,535 bytes) on the output. Every bad input ends the exchange
// without a byte of output; nothing after the first request is read.

#include <cstddef>
#include <functional>
#include <optional>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"

namespace qm {

class NativeMessagingHost {
public:
    static constexpr std::size_t maximumRequestBytes = 4096;
    static constexpr std::size_t maximumReplyBytes = 65'535;

    // Answers a request object; runs on the calling thread until it has the
    // reply.
    using Handler = std::function<json::Json(json::Json request)>;

    // One exchange on the two descriptors. Read and write errors end it
    // quietly (the caller ignores SIGPIPE so that a closed output is one).
    static void exchange(int input, int output, const Handler& handle);

    // Exactly `count` bytes, gathered over as many reads as it takes (reads
    // interrupted by a signal are repeated); none at end of input or on a
    // read error. A count of 0 gives empty bytes at once.
    static std::optional<Bytes> readExactly(int input, std::size_t count);

    // The reply's frame: none when the reply is over 65,535 bytes.
    static std::optional<Bytes> replyFrame(const json::Json& reply);

    // Writes all of `bytes` (a frame over the pipe's atomic size arrives in
    // several writes); false on an error.
    static bool writeAll(int output, const Bytes& bytes);
};

}  // namespace qm
