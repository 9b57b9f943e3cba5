#pragma once

// A packet flow for tests: the test answers the outstanding read with the
// batch it chooses and sees every write; writes can be refused.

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

    // Reads started so far, and whether one is waiting for packets.
    int readsStarted() const;
    bool readOutstanding() const;
    // Answers the outstanding read. False when none is outstanding.
    bool deliver(std::vector<Bytes> packets);
    std::vector<Written> written() const;
    void refuseWrites(bool refuse);

private:
    mutable std::mutex mutex_;
    std::optional<ReadHandler> read_;
    int readsStarted_ = 0;
    std::vector<Written> written_;
    bool refuse_ = false;
};

}  // namespace qm
