// Feeds a client's side of the daemon socket to the daemon's stream parser,
// whole and in pieces chosen by the input, and checks what comes out: only
// objects, never more held than the limit allows, the same outcome however
// the bytes are cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>
#include <vector>

#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

using qm::TunnelHostStreamParser;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

struct Outcome {
    std::vector<std::string> messages;
    bool failed = false;
};

void drain(TunnelHostStreamParser& parser, Outcome& outcome, std::size_t maxSize) {
    while (!outcome.failed) {
        auto item = parser.next();
        if (std::holds_alternative<TunnelHostStreamParser::NeedMore>(item)) break;
        if (std::holds_alternative<TunnelHostStreamParser::Failure>(item)) {
            outcome.failed = true;
            // A failed stream stays failed and keeps no body.
            check(std::holds_alternative<TunnelHostStreamParser::Failure>(parser.next()));
            break;
        }
        const auto& json = std::get<TunnelHostStreamParser::Message>(item).json;
        check(json.is_object());
        outcome.messages.push_back(json.dump());
    }
    // Never more than one message of the largest size and a delivery waits.
    check(parser.buffered() <= 4 + maxSize + 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the chunk pattern; second: a small size limit (so that
    // the limit is reached by short inputs too) or the protocol's own.
    const std::size_t chunkSeed = data[0];
    const std::size_t maxSize = data[1] < 128 ? 1 + data[1] * 64 : qm::tunnelhost::maxMessageSize;
    data += 2;
    size -= 2;

    TunnelHostStreamParser whole(maxSize);
    Outcome wholeOutcome;
    whole.append(std::span(data, size));
    drain(whole, wholeOutcome, maxSize + size);

    TunnelHostStreamParser pieces(maxSize);
    Outcome piecesOutcome;
    std::size_t offset = 0, step = 0;
    while (offset < size && !piecesOutcome.failed) {
        const std::size_t chunk = std::min<std::size_t>(size - offset, 1 + (chunkSeed * 31 + step * 17) % 4096);
        pieces.append(std::span(data + offset, chunk));
        offset += chunk;
        ++step;
        drain(pieces, piecesOutcome, maxSize);
    }
    check(wholeOutcome.failed == piecesOutcome.failed);
    check(wholeOutcome.messages == piecesOutcome.messages);
    return 0;
}
