/*
 * Watches a netlink route socket and turns the messages found at one wake-up into a single
 * PathUpdate for the handler. start, cancel and inject post their work to the serial queue, so
 * apart from the destructor the handler, the stop flag and the descriptor are touched there.
 * readNext waits, drains the socket, delivers and waits again. Posted work and the socket wait
 * hold weak references, so they do not keep a released monitor alive. A cancel that runs before
 * start wins, because start then finds the monitor stopped.
 */
#include "platform/net/path_monitor.hpp"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace qm {

// Empty until start has a descriptor; from then on asio owns and closes it.
struct PathMonitor::Socket {
    std::optional<boost::asio::posix::stream_descriptor> descriptor;
};

int PathMonitor::openRouteSocket() {
    // Non-blocking matters: readNext receives until EAGAIN and would otherwise hang on the queue.
    const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
    if (fd < 0) return -1;
    sockaddr_nl address{};
    address.nl_family = AF_NETLINK;
    address.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

namespace {

// Flags are only ever set, so several messages add up. Other message types set none, yet their
// batch is still delivered.
void note(PathUpdate& update, const nlmsghdr* message) {
    switch (message->nlmsg_type) {
        case RTM_NEWLINK:
        case RTM_DELLINK:
            update.links = true;
            break;
        case RTM_NEWADDR:
        case RTM_DELADDR:
            update.addresses = true;
            break;
        case RTM_NEWROUTE:
        case RTM_DELROUTE:
            update.routes = true;
            break;
        default:
            break;
    }
}

}  // namespace

PathMonitor::PathMonitor(SerialQueue queue, int descriptor)
    : queue_(std::move(queue)), socket_(std::make_unique<Socket>()), givenDescriptor_(descriptor) {}

// cancel closes the descriptor but leaves the optional filled, so the same number is not closed
// twice.
PathMonitor::~PathMonitor() {
    // A descriptor handed over but never started is still ours to close.
    if (!socket_->descriptor && givenDescriptor_ >= 0) ::close(givenDescriptor_);
}

std::shared_ptr<PathMonitor> PathMonitor::make(SerialQueue queue) {
    return std::shared_ptr<PathMonitor>(new PathMonitor(std::move(queue), -1));
}

std::shared_ptr<PathMonitor> PathMonitor::make(SerialQueue queue, int descriptor) {
    return std::shared_ptr<PathMonitor>(new PathMonitor(std::move(queue), descriptor));
}

void PathMonitor::start(Handler handler) {
    queue_.post([weak = weak_from_this(), handler = std::move(handler)]() mutable {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        // Stored before the socket is opened, so injected updates arrive even when opening fails.
        self->handler_ = std::move(handler);
        const int fd = self->givenDescriptor_ >= 0 ? self->givenDescriptor_ : openRouteSocket();
        if (fd < 0) return;
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        self->socket_->descriptor.emplace(self->queue_.executor(), fd);
        self->listening_.store(true);
        self->readNext();
    });
}

void PathMonitor::cancel() {
    queue_.post([weak = weak_from_this()] {
        auto self = weak.lock();
        if (!self) return;
        self->stopped_ = true;
        self->handler_ = nullptr;
        if (self->socket_->descriptor) {
            boost::system::error_code ignored;
            // Closing ends the pending wait with an error, which readNext takes as its signal to
            // stop.
            self->socket_->descriptor->close(ignored);
        }
        self->listening_.store(false);
    });
}

void PathMonitor::inject(PathUpdate update) {
    queue_.post([weak = weak_from_this(), update] {
        if (auto self = weak.lock()) self->deliver(update);
    });
}

void PathMonitor::deliver(const PathUpdate& update) {
    // An update injected before start has no handler yet and is dropped.
    if (!stopped_ && handler_) handler_(update);
}

// On the queue: waits for the socket, then reads everything that is there as
// one batch.
void PathMonitor::readNext() {
    socket_->descriptor->async_wait(
        boost::asio::posix::stream_descriptor::wait_read,
        [weak = weak_from_this()](const boost::system::error_code& ec) {
            auto self = weak.lock();
            if (!self || self->stopped_ || ec) return;
            PathUpdate update;
            bool received = false;
            // Aligned because the headers are read in place.
            alignas(nlmsghdr) char buffer[16384];
            for (;;) {
                const ssize_t length = ::recv(self->socket_->descriptor->native_handle(), buffer, sizeof buffer, 0);
                if (length < 0) {
                    if (errno == EINTR) continue;
                    // The kernel dropped messages for us: something changed.
                    if (errno == ENOBUFS) {
                        // No message tells what changed, so the update may go out with no flag
                        // set.
                        received = true;
                        continue;
                    }
                    break;  // EAGAIN: the batch is read
                }
                if (length == 0) break;
                received = true;
                auto remaining = static_cast<unsigned int>(length);
                // NLMSG_NEXT lowers `remaining`: messages of 44 and 56 bytes take it from 100 to
                // 56 to 0.
                for (auto* message = reinterpret_cast<const nlmsghdr*>(buffer); NLMSG_OK(message, remaining);
                     message = NLMSG_NEXT(message, remaining)) {
                    note(update, message);
                }
            }
            if (received) self->deliver(update);
            if (!self->stopped_) self->readNext();
        });
}

}  // namespace qm
