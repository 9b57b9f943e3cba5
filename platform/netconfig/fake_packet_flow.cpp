/*
 * Plays the device's side of a packet flow under a test's control: a read call parks its handler,
 * deliver() later takes that handler out and runs it with the test's packets, and writes are
 * copied into a record. At most one read, of either form, is parked at a time. One mutex guards
 * the state.
 */
#include "platform/netconfig/fake_packet_flow.hpp"

namespace qm {

// An empty packet counts as IPv4, as does a version nibble other than 6: 0x60 >> 4 = 6 gives IPv6.
int FakePacketFlow::protocolOf(std::span<const std::uint8_t> packet) {
    return !packet.empty() && (packet[0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4;
}

// A read that is still waiting is replaced, and its handler dropped without being called.
void FakePacketFlow::readPackets(ReadHandler handler) {
    std::lock_guard lock(mutex_);
    ++readsStarted_;
    batchRead_.reset();
    read_ = std::move(handler);
}

void FakePacketFlow::readBatch(PacketBatch room, BatchReadHandler handler) {
    std::lock_guard lock(mutex_);
    ++readsStarted_;
    read_.reset();
    // Taken before the move below, while `room` still holds its storage.
    lastReadRoom_ = room.frames().capacity();
    room_ = std::move(room);
    room_.clear();
    batchRead_ = std::move(handler);
}

bool FakePacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) {
    std::lock_guard lock(mutex_);
    // A refused write leaves no trace in either record.
    if (refuse_) return false;
    for (std::size_t i = 0; i < packets.size(); ++i) {
        written_.push_back({packets[i], i < protocols.size() ? protocols[i] : 0});
    }
    // written_ is flat, so the sizes keep the call boundaries: writes of 2 and 3 packets leave
    // five entries there and {2, 3} here.
    writeCalls_.push_back(packets.size());
    return true;
}

bool FakePacketFlow::writeBatch(PacketViews packets) {
    std::lock_guard lock(mutex_);
    if (refuse_) return false;
    for (const auto packet : packets) written_.push_back({Bytes(packet.begin(), packet.end()), protocolOf(packet)});
    writeCalls_.push_back(packets.size());
    return true;
}

int FakePacketFlow::readsStarted() const {
    std::lock_guard lock(mutex_);
    return readsStarted_;
}

bool FakePacketFlow::readOutstanding() const {
    std::lock_guard lock(mutex_);
    return read_.has_value() || batchRead_.has_value();
}

std::size_t FakePacketFlow::lastReadRoom() const {
    std::lock_guard lock(mutex_);
    return lastReadRoom_;
}

bool FakePacketFlow::deliver(std::vector<Bytes> packets) {
    std::optional<ReadHandler> handler;
    std::optional<BatchReadHandler> batchHandler;
    PacketBatch batch;
    {
        std::lock_guard lock(mutex_);
        if (!read_ && !batchRead_) return false;
        handler = std::move(read_);
        batchHandler = std::move(batchRead_);
        // A moved-from optional still holds a value, so without these resets readOutstanding()
        // would stay true.
        read_.reset();
        batchRead_.reset();
        std::swap(batch, room_);
    }
    // The lock is released by now: a handler may start the next read, which takes it again.
    if (batchHandler) {
        for (const auto& packet : packets) batch.add(packet);
        (*batchHandler)(std::move(batch));
        return true;
    }
    std::vector<int> protocols;
    for (const auto& packet : packets) protocols.push_back(protocolOf(packet));
    (*handler)(std::move(packets), std::move(protocols));
    return true;
}

std::vector<FakePacketFlow::Written> FakePacketFlow::written() const {
    std::lock_guard lock(mutex_);
    return written_;
}

std::vector<std::size_t> FakePacketFlow::writeCalls() const {
    std::lock_guard lock(mutex_);
    return writeCalls_;
}

void FakePacketFlow::refuseWrites(bool refuse) {
    std::lock_guard lock(mutex_);
    refuse_ = refuse;
}

}  // namespace qm
