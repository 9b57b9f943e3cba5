// The TUN device's offloads in user space: one 64 KiB TCP read cut into
// packets of the tunnel's MTU (1,280) into a reused batch, and a batch of
// such segments planned as joined writes. Bytes per second count the IP
// packets' bytes.

#include <benchmark/benchmark.h>

#include <sys/uio.h>

#include "platform/netconfig/tun_segmenter.hpp"
#include "platform/netconfig/tun_write_coalescer.hpp"
#include "platform/netconfig/virtio_net_header.hpp"
#include "tests/support/packet_builder.hpp"

namespace {

using qm::Bytes;
using qm::PacketBatch;
using qm::VirtioNetHeader;

// The packet is 20 bytes of IPv4 header, 20 of TCP and the payload, so 65,495 payload bytes give
// 65,535, the largest total length IPv4 can state.
Bytes largeRead(std::size_t payload) {
    Bytes packet = qm::test::PacketBuilder::ipv4("10.77.0.2", "203.0.113.9")
                       .tcp(40'000, 443, qm::test::tcp::ack, 1, 1)
                       .payload(Bytes(payload, 0x5A))
                       .build();
    // 40 is the length of both headers and 1,240 the payload per segment, which makes packets of
    // 1,280 bytes. The TCP checksum starts at byte 20 and is stored 16 bytes further on.
    VirtioNetHeader header{VirtioNetHeader::needsChecksum, VirtioNetHeader::gsoTcpV4, 40, 1240, 20, 16};
    Bytes read(VirtioNetHeader::size);
    header.write(read);
    read.insert(read.end(), packet.begin(), packet.end());
    return read;
}

void BM_TunSegmenterCutsALargeRead(benchmark::State& state) {
    qm::TunSegmenter segmenter(1280);
    Bytes read = largeRead(65'495);
    PacketBatch batch;
    for (auto _ : state) {
        batch.clear();
        segmenter.split(read, batch, 256);
        benchmark::DoNotOptimize(batch.frames().data());
    }
    // The virtio header in front of the read is not tunnel traffic, so only the 65,535 bytes
    // behind it count.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (read.size() - VirtioNetHeader::size)));
    state.counters["packets"] = static_cast<double>(batch.count());
}
BENCHMARK(BM_TunSegmenterCutsALargeRead);

void BM_TunWriteCoalescerJoinsSegments(benchmark::State& state) {
    qm::TunSegmenter segmenter(1280);
    PacketBatch batch;
    // The reads are identical, sequence number included, so the stream starts over with each of
    // the four.
    for (int i = 0; i < 4; ++i) {
        Bytes one = largeRead(65'495);
        segmenter.split(one, batch, 256);
    }
    const auto packets = batch.toPackets();
    // The views are built from the elements of packets, which has to outlive the loop.
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    qm::TunWriteCoalescer coalescer(true);
    std::size_t writes = 0;
    for (auto _ : state) {
        // Reset per iteration, so the counter shows the writes of one plan and not a running
        // total.
        writes = 0;
        coalescer.plan(views, [&](std::span<const iovec> pieces) {
            benchmark::DoNotOptimize(pieces.data());
            ++writes;
            return true;
        });
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.payloadBytes()));
    state.counters["writes"] = static_cast<double>(writes);
    state.counters["packets"] = static_cast<double>(packets.size());
}
BENCHMARK(BM_TunWriteCoalescerJoinsSegments);

}  // namespace
