#pragma once

// The packet flow of a TUN device (IFF_TUN | IFF_NO_PI, non-blocking): a
// read waits until the device is readable and then drains it into one batch;
// a write hands the packets over. With the kernel's offloads (a virtio
// header before every packet) a read may return one TCP or UDP packet of up
// to 64 KiB, which is cut into packets of the tunnel's MTU, and consecutive
// TCP segments of one flow are written to the device as one. The device
// lives as long as this object (a crashed daemon's device goes with its
// file descriptor).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/netconfig/packet_flow.hpp"
#include "platform/netconfig/tun_offloads.hpp"

namespace qm {

class TunPacketFlow final : public PacketFlow, public std::enable_shared_from_this<TunPacketFlow> {
public:
    // A batch holds at most this many packets and bytes of its buffer,
    // length headers included (the transport's limit for one send).
    static constexpr std::size_t maxBatchPackets = 256;
    static constexpr std::size_t maxBatchBytes = 262'144;

    // Creates a device named by `namePattern` ("qmtun%d" lets the kernel
    // number it) with the offloads `mode` asks for that the kernel accepts.
    // Throws an Error (file domain, errno) when it cannot.
    static std::shared_ptr<TunPacketFlow> open(const boost::asio::any_io_executor& executor,
                                               const std::string& namePattern,
                                               TunOffloadMode mode = TunOffloadMode::all);
    // Takes over a device opened elsewhere (openTunDescriptor).
    static std::shared_ptr<TunPacketFlow> adopt(const boost::asio::any_io_executor& executor, TunDescriptor device);
    ~TunPacketFlow() override;

    const std::string& name() const noexcept { return name_; }
    int interfaceIndex() const noexcept { return interfaceIndex_; }
    const TunOffloads& offloads() const noexcept { return offloads_; }
    // Large packets are cut to this size; at first the device's own MTU.
    void setMtu(std::size_t mtu) noexcept;
    std::size_t mtu() const noexcept;
    // Reads refused for a bad or truncated virtio header, or a large packet
    // that could not be cut; none of them was passed on.
    std::uint64_t refusedReads() const noexcept;
    // Large packets read and cut, and writes that joined several packets.
    std::uint64_t largeReads() const noexcept;
    std::uint64_t joinedWrites() const;

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
    void readBatch(PacketBatch room, BatchReadHandler handler) override;
    bool writeBatch(PacketViews packets) override;
    // Ends reading; an outstanding read never completes and writes fail.
    void close();

private:
    struct Impl;
    TunPacketFlow(std::unique_ptr<Impl> impl, std::string name, int interfaceIndex, TunOffloads offloads);
    void waitReadable(PacketBatch batch, BatchReadHandler handler);
    // Reads what the device holds into `batch`, within the batch limits.
    void drain(PacketBatch& batch);

    std::unique_ptr<Impl> impl_;
    std::string name_;
    int interfaceIndex_;
    TunOffloads offloads_;
};

}  // namespace qm
