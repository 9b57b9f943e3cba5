#include "platform/netconfig/fake_packet_flow.hpp"

namespace qm {

void FakePacketFlow::readPackets(ReadHandler handler) {
    std::lock_guard lock(mutex_);
    ++readsStarted_;
    read_ = std::move(handler);
}

bool FakePacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    std::lock_guard lock(mutex_);
    if (refuse_) return false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        written_.push_back({packets[i], i < protocols.size() ? protocols[i] : 0});
    }
    return true;
}

int FakePacketFlow::readsStarted() const {
    std::lock_guard lock(mutex_);
    return readsStarted_;
}

bool FakePacketFlow::readOutstanding() const {
    std::lock_guard lock(mutex_);
    return read_.has_value();
}

bool FakePacketFlow::deliver(std::vector<Bytes> packets) {
    ReadHandler handler;
    {
        std::lock_guard lock(mutex_);
        if (!read_) return false;
        handler = std::move(*read_);
        read_.reset();
    }
    std::vector<int> protocols;
    for (const auto& packet : packets) {
        protocols.push_back(!packet.empty() && (packet[0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4);
    }
    handler(std::move(packets), std::move(protocols));
    return true;
}

std::vector<FakePacketFlow::Written> FakePacketFlow::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

void FakePacketFlow::refuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace qm
