/*
 * Carries IP packets between a TUN descriptor and its user. Reads run on a strand: a request waits
 * until the device is readable, drains it into one batch and calls its handler once, so the user
 * must ask again for more. The segmenter cuts large packets, and what a batch cannot take stays in
 * the read buffer for the next request. Writes run on the calling thread, as one system call per
 * packet or, with virtio headers, through the coalescer under a mutex. An atomic flag set by
 * close() stops both directions.
 */
#include "platform/netconfig/tun_packet_flow.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/core/error.hpp"
#include "platform/netconfig/tun_segmenter.hpp"
#include "platform/netconfig/tun_write_coalescer.hpp"
#include "platform/netconfig/virtio_net_header.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// The largest read: a virtio header and a 64 KiB packet.
constexpr std::size_t readLimit = VirtioNetHeader::size + 65'535;

// The socket only serves as a handle for the ioctl. If it cannot be opened, or the query fails or
// gives no positive value, 1500 is used.
std::size_t deviceMtu(const std::string& name) {
    const int control = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq request{};
    std::strncpy(request.ifr_name, name.c_str(), IFNAMSIZ - 1);
    const bool known = control >= 0 && ::ioctl(control, SIOCGIFMTU, &request) == 0;
    if (control >= 0) ::close(control);
    return known && request.ifr_mtu > 0 ? static_cast<std::size_t>(request.ifr_mtu) : 1500;
}

}  // namespace

// The strand is declared before the descriptor because the descriptor is built on it. The stream
// descriptor owns the file descriptor and closes it when the Impl is destroyed.
struct TunPacketFlow::Impl {
    Impl(const asio::any_io_executor& executor, int fd, const TunOffloads& offloads, std::size_t mtu)
        : strand(asio::make_strand(executor)), descriptor(strand, fd), segmenter(mtu), coalescer(offloads.tcp) {}

    asio::strand<asio::any_io_executor> strand;
    asio::posix::stream_descriptor descriptor;
    std::atomic<bool> closed{false};

    // Strand only: the read buffer, and a large packet not yet wholly cut
    // when the last batch filled up.
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(readLimit);
    // Bytes of the read still held in readBuffer; 0 means the buffer is free for the next read.
    std::size_t pendingSize = 0;
    // Index of the first segment of the held packet that has not been handed out yet.
    std::size_t pendingNext = 0;
    TunSegmenter segmenter;
    // A list read's batch, kept for its room.
    PacketBatch listBatch;

    // Writes come from any thread; the coalescer's scratch is one.
    std::mutex writing;
    TunWriteCoalescer coalescer;
};

std::shared_ptr<TunPacketFlow> TunPacketFlow::open(const asio::any_io_executor& executor,
                                                   const std::string& namePattern, TunOffloadMode mode) {
    return adopt(executor, openTunDescriptor(namePattern, mode));
}

std::shared_ptr<TunPacketFlow> TunPacketFlow::adopt(const asio::any_io_executor& executor, TunDescriptor device) {
    const int index = static_cast<int>(if_nametoindex(device.name.c_str()));
    if (index == 0) {
        // Ownership has already passed to this function and no Impl holds the descriptor yet, so
        // it must be closed before throwing. The errno is saved first because close() may change
        // it.
        const int code = errno;
        ::close(device.descriptor);
        throw fileError(code, "Cannot find the tunnel device " + device.name);
    }
    auto impl = std::make_unique<Impl>(executor, device.descriptor, device.offloads, deviceMtu(device.name));
    return std::shared_ptr<TunPacketFlow>(
        new TunPacketFlow(std::move(impl), std::move(device.name), index, device.offloads));
}

TunPacketFlow::TunPacketFlow(std::unique_ptr<Impl> impl, std::string name, int interfaceIndex, TunOffloads offloads)
    : impl_(std::move(impl)), name_(std::move(name)), interfaceIndex_(interfaceIndex), offloads_(offloads) {}

TunPacketFlow::~TunPacketFlow() = default;

void TunPacketFlow::setMtu(std::size_t mtu) noexcept { impl_->segmenter.setMtu(mtu); }
std::size_t TunPacketFlow::mtu() const noexcept { return impl_->segmenter.mtu(); }
std::uint64_t TunPacketFlow::refusedReads() const noexcept { return impl_->segmenter.refused(); }
std::uint64_t TunPacketFlow::largeReads() const noexcept { return impl_->segmenter.cut(); }
std::uint64_t TunPacketFlow::joinedWrites() const {
    // The coalescer is used only under this mutex, so asking for the count can wait for a running
    // write.
    std::lock_guard lock(impl_->writing);
    return impl_->coalescer.joinedWrites();
}

// Wraps the batch read for users who want separate packets: it borrows listBatch, copies the
// packets out and puts the batch back before calling the handler, on the strand.
void TunPacketFlow::readPackets(ReadHandler handler) {
    asio::post(impl_->strand, [self = shared_from_this(), handler = std::move(handler)]() mutable {
        self->waitReadable(std::move(self->impl_->listBatch),
                           [self, handler = std::move(handler)](PacketBatch batch) {
                               std::vector<Bytes> packets = batch.toPackets();
                               std::vector<int> protocols;
                               protocols.reserve(packets.size());
                               for (const auto& packet : packets) {
                                   // The upper half of the first byte is the IP version: 0x45
                                   // gives 4, 0x60 gives 6. Whatever is not 6 is reported as IPv4.
                                   // Reading byte 0 relies on drain() adding no empty packets.
                                   protocols.push_back((packet[0] >> 4) == 6 ? packetProtocolIPv6
                                                                             : packetProtocolIPv4);
                               }
                               batch.clear();
                               self->impl_->listBatch = std::move(batch);
                               handler(std::move(packets), std::move(protocols));
                           });
    });
}

void TunPacketFlow::readBatch(PacketBatch room, BatchReadHandler handler) {
    asio::post(impl_->strand, [self = shared_from_this(), room = std::move(room),
                               handler = std::move(handler)]() mutable {
        self->waitReadable(std::move(room), std::move(handler));
    });
}

// Must run on the strand, since it touches the read buffer and the pending counters. `batch` is
// only room: its old contents are dropped. Once the flow is closed the handler is destroyed
// without being called.
void TunPacketFlow::waitReadable(PacketBatch batch, BatchReadHandler handler) {
    if (impl_->closed) return;
    batch.clear();
    // A held remainder has already left the device, so the descriptor may not become readable
    // again for it; waiting first could leave it stuck.
    if (impl_->pendingSize > 0) {
        // The rest of a large packet is there without waiting.
        drain(batch);
        if (!batch.empty()) {
            handler(std::move(batch));
            return;
        }
    }
    // The captured `self` keeps the flow, and with it the descriptor, alive while the wait is
    // outstanding.
    impl_->descriptor.async_wait(asio::posix::stream_descriptor::wait_read,
                                 [self = shared_from_this(), batch = std::move(batch),
                                  handler = std::move(handler)](const boost::system::error_code& error) mutable {
                                     // The cancellation posted by close() arrives here as an error
                                     // and ends the request silently.
                                     if (error || self->impl_->closed) return;
                                     self->drain(batch);
                                     // Readable does not mean usable: the segmenter may have
                                     // refused what was read. Waiting again spares the handler an
                                     // empty batch.
                                     if (batch.empty()) {
                                         self->waitReadable(std::move(batch), std::move(handler));
                                         return;
                                     }
                                     handler(std::move(batch));
                                 });
}

// Fills the batch until the device has nothing more, the packet limit is reached or the next
// packet does not fit. Leaving with pendingSize above 0 is what hands the remainder to the next
// call.
void TunPacketFlow::drain(PacketBatch& batch) {
    Impl& impl = *impl_;
    const int fd = impl.descriptor.native_handle();
    std::uint8_t* buffer = impl.readBuffer.data();
    // The batch's buffer stays within maxBatchBytes, length headers
    // included: the channel sends no more at once and would drop the rest.
    // What does not fit waits in the read buffer for the next batch.
    while (batch.count() < maxBatchPackets) {
        if (impl.pendingSize == 0) {
            const auto size = ::read(fd, buffer, readLimit);
            if (size < 0 && errno == EINTR) continue;
            // Ends the batch when the non-blocking device is empty (EAGAIN); end of file and other
            // errors are treated the same way.
            if (size <= 0) break;
            impl.pendingSize = static_cast<std::size_t>(size);
            impl.pendingNext = 0;
        }
        const std::size_t used = batch.frames().size();
        // The comparison keeps the unsigned subtraction from wrapping. With 262,000 bytes used,
        // 144 are left, length headers included.
        const TunSegmenter::Room room(maxBatchPackets - batch.count(), used < maxBatchBytes ? maxBatchBytes - used : 0);
        if (!offloads_.header) {
            if (PacketBatch::headerSize + impl.pendingSize > room.bytes) break;
            batch.add({buffer, impl.pendingSize});
            impl.pendingSize = 0;
            continue;
        }
        const auto progress = impl.segmenter.split({buffer, impl.pendingSize}, batch, room, impl.pendingNext);
        // If a packet makes 45 segments and 20 fit, pendingNext becomes 20 and the break below
        // keeps the packet; the next batch starts at segment 20.
        impl.pendingNext += progress.packets;
        if (!progress.finished) break;
        impl.pendingSize = 0;
        impl.pendingNext = 0;
    }
}

// The protocols are not needed: with IFF_NO_PI the kernel takes the IP version from the packet
// itself. The views only borrow the packets' bytes, which is enough because the write finishes
// before the call returns.
bool TunPacketFlow::writePackets(const std::vector<Bytes>& packets, const std::vector<int>& /*protocols*/) {
    if (packets.size() == 1) {
        // One packet at a time is the common call: no list of views.
        const std::span<const std::uint8_t> one[] = {packets.front()};
        return writeBatch(one);
    }
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    return writeBatch(views);
}

// Returns false if a packet was not taken whole. In the plain path the remaining packets are still
// tried, and no lock is needed because each write stands alone.
bool TunPacketFlow::writeBatch(PacketViews packets) {
    if (impl_->closed) return false;
    const int fd = impl_->descriptor.native_handle();
    if (!offloads_.header) {
        bool all = true;
        for (const auto packet : packets) {
            ssize_t written;
            do {
                written = ::write(fd, packet.data(), packet.size());
            } while (written < 0 && errno == EINTR);
            // A full device (EAGAIN) also ends up here: the packet is dropped and not retried.
            if (written != static_cast<ssize_t>(packet.size())) all = false;
        }
        return all;
    }
    std::lock_guard lock(impl_->writing);
    return impl_->coalescer.plan(packets, [fd](std::span<const iovec> pieces) {
        std::size_t expected = 0;
        for (const auto& piece : pieces) expected += piece.iov_len;
        ssize_t written;
        do {
            // The device takes each write call as one packet, so the header and all pieces must go
            // down in a single writev.
            written = ::writev(fd, pieces.data(), static_cast<int>(pieces.size()));
        } while (written < 0 && errno == EINTR);
        return written == static_cast<ssize_t>(expected);
    });
}

void TunPacketFlow::close() {
    // Only the first call goes on to post the cancellation.
    if (impl_->closed.exchange(true)) return;
    asio::post(impl_->strand, [self = shared_from_this()] {
        boost::system::error_code ignored;
        // Cancelled on the strand, where the descriptor's waits are started. The descriptor is not
        // closed here, so a write already under way on another thread keeps a valid number.
        self->impl_->descriptor.cancel(ignored);
    });
}

}  // namespace qm
