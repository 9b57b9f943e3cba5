#pragma once

// A packet flow for tests: the test answers the outstanding read with the
// batch it chooses and sees every write; writes can be refused. Reads and
// writes by batch are told apart from the list forms, so a test sees which
// one its caller used and how many packets went in each write.

#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/netconfig/packet_flow.hpp"

namespace qm {

class FakePacketFlow final : public PacketFlow {
public:
    struct Written {
        Bytes packet;
        int protocol;
    };

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
    void readBatch(PacketBatch room, BatchReadHandler handler) override;
    bool writeBatch(PacketViews packets) override;

    // Reads started so far (either form), and whether one is waiting for packets.
    int readsStarted() const;
    bool readOutstanding() const;
    // Answers the outstanding read (a batch read fills the room it was
    // given). False when none is outstanding.
    bool deliver(std::vector<Bytes> packets);
    // The room the last batch read was given, in bytes.
    std::size_t lastReadRoom() const;
    std::vector<Written> written() const;
    // The number of packets of each write call, in order (either form).
    std::vector<std::size_t> writeCalls() const;
    void refuseWrites(bool refuse);

private:
    static int protocolOf(std::span<const std::uint8_t> packet);

    mutable std::mutex mutex_;
    std::optional<ReadHandler> read_;
    std::optional<BatchReadHandler> batchRead_;
    PacketBatch room_;
    std::size_t lastReadRoom_ = 0;
    int readsStarted_ = 0;
    std::vector<Written> written_;
    std::vector<std::size_t> writeCalls_;
    bool refuse_ = false;
};

}  // namespace qm
