// Feeds the QUIC datagram reassembler a sequence of datagrams chosen by the
// input, with time moving between them, and checks its bounds; then checks
// that a packet cut by the encoder comes back whole in any order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/core/error.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"

using qm::QUICPacketCodec;

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

// Input: records of [u16 length][u8 time step in 10 ms][datagram bytes].
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    QUICPacketCodec codec;
    double now = 0;
    std::size_t offset = 0;
    while (offset + 3 <= size) {
        const std::size_t length = (std::size_t{data[offset]} << 8 | data[offset + 1]) % 1100;
        now += data[offset + 2] * 0.01;
        offset += 3;
        const std::size_t take = std::min(length, size - offset);
        const auto packet = codec.decode(std::span(data + offset, take), now);
        offset += take;
        check(codec.pendingCount() <= QUICPacketCodec::maxPending);
        if (packet) {
            check(!packet->empty() && packet->size() <= QUICPacketCodec::maxPacket);
            check((*packet)[0] >> 4 == 4 || (*packet)[0] >> 4 == 6);
        }
    }

    // Round trip of the input's first bytes as a packet, fragments reversed.
    if (size > 0 && size <= QUICPacketCodec::maxPacket && ((data[0] >> 4) == 4 || (data[0] >> 4) == 6)) {
        QUICPacketCodec sender, receiver;
        const auto datagrams = sender.encode(std::span(data, size));
        std::optional<qm::Bytes> out;
        for (auto it = datagrams.rbegin(); it != datagrams.rend(); ++it) {
            check(!out);
            check(it->size() <= QUICPacketCodec::maxDatagram);
            out = receiver.decode(*it, 0);
        }
        check(out && out->size() == size && std::equal(out->begin(), out->end(), data));
    }
    return 0;
}
