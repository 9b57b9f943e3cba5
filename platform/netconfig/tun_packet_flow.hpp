#pragma once

// The packet flow of a TUN device (IFF_TUN | IFF_NO_PI, non-blocking): a
// read waits until the device is readable and then drains it into one batch;
// a write is one write() per packet. The device lives as long as this object
// (a crashed daemon's device goes with its file descriptor).

#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "platform/netconfig/packet_flow.hpp"

namespace qm {

class TunPacketFlow final : public PacketFlow, public std::enable_shared_from_this<TunPacketFlow> {
public:
    // A batch holds at most this many packets and bytes (the transport's
    // limit for one send).
    static constexpr std::size_t maxBatchPackets = 256;
    static constexpr std::size_t maxBatchBytes = 262'144;

    // Creates a device named by `namePattern` ("qmtun%d" lets the kernel
    // number it). Throws an Error (file domain, errno) when it cannot.
    static std::shared_ptr<TunPacketFlow> open(const boost::asio::any_io_executor& executor,
                                               const std::string& namePattern);
    ~TunPacketFlow() override;

    const std::string& name() const noexcept { return name_; }
    int interfaceIndex() const noexcept { return interfaceIndex_; }

    void readPackets(ReadHandler handler) override;
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& protocols) override;
    // Ends reading; an outstanding read never completes and writes fail.
    void close();

private:
    struct Impl;
    TunPacketFlow(std::unique_ptr<Impl> impl, std::string name, int interfaceIndex);
    void waitReadable(ReadHandler handler);

    std::unique_ptr<Impl> impl_;
    std::string name_;
    int interfaceIndex_;
};

}  // namespace qm
