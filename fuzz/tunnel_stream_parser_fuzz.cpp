// Feeds the node's side of a tunnel stream to the stream parser in chunks
// chosen by the input, and checks what comes out.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "tunnel/transport/tunnel_frame.hpp"
#include "tunnel/transport/tunnel_stream_parser.hpp"

using qm::TunnelStreamParser;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

// Takes every item the parser has; false once it failed.
bool drain(TunnelStreamParser& parser, const TunnelStreamParser::Options& options) {
    for (;;) {
        auto item = parser.next(options);
        if (std::holds_alternative<TunnelStreamParser::NeedMore>(item)) return true;
        if (std::holds_alternative<TunnelStreamParser::Failure>(item)) return false;
        if (auto* packet = std::get_if<TunnelStreamParser::Packet>(&item)) {
            check(!packet->bytes.empty() && packet->bytes.size() <= qm::TunnelFrame::maxPayload);
            check(packet->bytes[0] != '{');
            check(parser.receivedWelcome());
        }
        if (std::holds_alternative<TunnelStreamParser::Welcome>(item)) check(parser.receivedWelcome());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    // First byte: the starting phase and which callbacks are set; second: the
    // chunk size pattern.
    const auto phase = static_cast<TunnelStreamParser::Phase>(data[0] % 3);
    TunnelStreamParser::Options options;
    options.wantsPolicy = data[0] & 0x10;
    options.wantsCatalog = data[0] & 0x20;
    options.now = qm::Date::fromUnix(1'780'000'000);
    const std::size_t chunkSeed = data[1];
    data += 2;
    size -= 2;

    TunnelStreamParser whole(phase);
    whole.append(std::span(data, size));
    const bool wholeOk = drain(whole, options);

    TunnelStreamParser pieces(phase);
    std::size_t offset = 0, step = 0;
    bool piecesOk = true;
    while (offset < size && piecesOk) {
        const std::size_t chunk = std::min(size - offset, 1 + (chunkSeed * 31 + step * 17) % 97);
        pieces.append(std::span(data + offset, chunk));
        offset += chunk;
        ++step;
        piecesOk = drain(pieces, options);
    }
    // Cutting the stream differently never changes the outcome, except where
    // it may: an answer header whose end lies past the 8,192-byte limit is
    // read when it comes in one delivery and refused when it trickles in.
    if (phase == TunnelStreamParser::Phase::answer) {
        static constexpr std::string_view end = "\r\n\r\n";
        const std::string_view text(reinterpret_cast<const char*>(data), size);
        const std::size_t found = text.find(end);
        if (found != std::string_view::npos && found + end.size() > TunnelStreamParser::maxAnswerHeader + 1) return 0;
    }
    check(wholeOk == piecesOk);
    if (wholeOk) {
        check(whole.phase() == pieces.phase());
        check(whole.buffered() == pieces.buffered());
    }
    return 0;
}
