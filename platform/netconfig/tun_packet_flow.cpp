#include "platform/netconfig/tun_packet_flow.hpp"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/core/error.hpp"

namespace qm {

namespace asio = boost::asio;

struct TunPacketFlow::Impl {
    Impl(const asio::any_io_executor& executor, int fd) : strand(asio::make_strand(executor)), descriptor(strand, fd) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor descriptor;
    std::atomic<bool> closed{false};
};

std::shared_ptr<TunPacketFlow> TunPacketFlow::open(const asio::any_io_executor& executor,
                                                   const std::string& namePattern) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) throw fileError(errno, "Cannot open /dev/net/tun");
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, namePattern.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &request) < 0) {
        const int code = errno;
        ::close(fd);
        throw fileError(code, "Cannot create the tunnel device");
    }
    std::string name(request.ifr_name, strnlen(request.ifr_name, IFNAMSIZ));
    const int index = static_cast<int>(if_nametoindex(name.c_str()));
    if (index == 0) {
        const int code = errno;
        ::close(fd);
        throw fileError(code, "Cannot find the tunnel device " + name);
    }
    return std::shared_ptr<TunPacketFlow>(new TunPacketFlow(std::make_unique<Impl>(executor, fd), name, index));
}

TunPacketFlow::TunPacketFlow(std::unique_ptr<Impl> impl, std::string name, int interfaceIndex)
    : impl_(std::move(impl)), name_(std::move(name)), interfaceIndex_(interfaceIndex) {}

TunPacketFlow::~TunPacketFlow() = default;

void TunPacketFlow::readPackets(ReadHandler handler) {
    asio::post(impl_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->waitReadable(std::move(handler));
    });
}

void TunPacketFlow::waitReadable(ReadHandler handler) {
    if (impl_->closed) return;
    impl_->descriptor.async_wait(
        asio::posix::stream_descriptor::wait_read,
        [self = shared_from_this(), handler = std::move(handler)](const boost::system::error_code& error) mutable {
            if (error || self->impl_->closed) return;
            std::vector<Bytes> packets;
            std::vector<int> protocols;
            std::size_t bytes = 0;
            std::array<std::uint8_t, 65'536> buffer;
            const int fd = self->impl_->descriptor.native_handle();
            while (packets.size() < maxBatchPackets && bytes < maxBatchBytes) {
                const auto size = ::read(fd, buffer.data(), buffer.size());
                if (size < 0 && errno == EINTR) continue;
                if (size <= 0) break;
                packets.emplace_back(buffer.data(), buffer.data() + size);
                protocols.push_back((buffer[0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4);
                bytes += static_cast<std::size_t>(size);
            }
            if (packets.empty()) {
                self->waitReadable(std::move(handler));
                return;
            }
            handler(std::move(packets), std::move(protocols));
        });
}

bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& /*protocols*/) {
    if (impl_->closed) return false;
    const int fd = impl_->descriptor.native_handle();
    bool all = true;
    for (const auto& packet : packets) {
        ssize_t written;
        do {
            written = ::write(fd, packet.data(), packet.size());
        } while (written < 0 && errno == EINTR);
        if (written != static_cast<ssize_t>(packet.size())) all = false;
    }
    return all;
}

void TunPacketFlow::close() {
    if (impl_->closed.exchange(true)) return;
    asio::post(impl_->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        self->impl_->descriptor.cancel(ignored);
    });
}

}  // namespace qm
