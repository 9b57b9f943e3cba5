/*
 * Sends rtnetlink messages over one libmnl socket and matches answers to them by port id and
 * sequence number. A message begins with header(), which formats the shared send buffer; the
 * finished message then goes to request() for a plain acknowledgement or to dump() for a series of
 * answers. Both read into a second shared buffer until libmnl reports the end. Since the buffers
 * and the sequence counter are shared, a message must be sent before the next one is begun, and
 * calls must not overlap.
 */
#include "platform/netconfig/rtnetlink_socket.hpp"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/core/error.hpp"
#include "platform/netconfig/routing_plan.hpp"

namespace qm {

namespace {
Error netlinkError(int code, const std::string& what) {
    return Error(std::string(netconfigErrorDomain), code, "Netlink " + what + " failed: " + std::strerror(code));
}
}  // namespace

RtnetlinkSocket::RtnetlinkSocket()
    : buffer_(MNL_SOCKET_BUFFER_SIZE), answer_(static_cast<std::size_t>(MNL_SOCKET_BUFFER_SIZE) * 4) {
    socket_ = mnl_socket_open(NETLINK_ROUTE);
    if (!socket_) throw netlinkError(errno, "socket");
    if (mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
        const int code = errno;
        // Closed by hand, because the destructor does not run when the constructor throws.
        mnl_socket_close(socket_);
        throw netlinkError(code, "bind");
    }
    portId_ = mnl_socket_get_portid(socket_);
    sequence_ = static_cast<unsigned>(std::time(nullptr));
}

RtnetlinkSocket::~RtnetlinkSocket() { mnl_socket_close(socket_); }

nlmsghdr* RtnetlinkSocket::header(std::uint16_t type, std::uint16_t flags) {
    // Wipes the previous message, so a pointer from an earlier call now refers to the new one.
    std::memset(buffer_.data(), 0, buffer_.size());
    auto* message = mnl_nlmsg_put_header(buffer_.data());
    message->nlmsg_type = type;
    message->nlmsg_flags = static_cast<std::uint16_t>(NLM_F_REQUEST | flags);
    message->nlmsg_seq = ++sequence_;
    return message;
}

int RtnetlinkSocket::request(nlmsghdr* message) {
    // Without the acknowledgement a successful change would bring no answer, and the loop below
    // would block.
    message->nlmsg_flags |= NLM_F_ACK;
    const auto sequence = message->nlmsg_seq;
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) return errno;
    for (;;) {
        const auto received = mnl_socket_recvfrom(socket_, answer_.data(), answer_.size());
        if (received < 0) return errno;
        // No callback is needed: libmnl turns an acknowledgement of 0 into MNL_CB_STOP, and a
        // kernel error into MNL_CB_ERROR with errno set.
        const int result = mnl_cb_run(answer_.data(), static_cast<std::size_t>(received), sequence, portId_, nullptr,
                                      nullptr);
        if (result == MNL_CB_ERROR) return errno;
        if (result == MNL_CB_STOP) return 0;
    }
}

void RtnetlinkSocket::dump(nlmsghdr* message, const std::function<void(const nlmsghdr*)>& visit) {
    message->nlmsg_flags |= NLM_F_DUMP;
    const auto sequence = message->nlmsg_seq;
    if (mnl_socket_sendto(socket_, message, message->nlmsg_len) < 0) throw netlinkError(errno, "dump request");
    // libmnl takes a plain function pointer, so the lambda captures nothing and `visit` travels
    // through `data`. The answer lies in answer_, which the next receive overwrites; a visitor
    // must copy what it keeps.
    auto callback = [](const nlmsghdr* answer, void* data) -> int {
        (*static_cast<const std::function<void(const nlmsghdr*)>*>(data))(answer);
        return MNL_CB_OK;
    };
    for (;;) {
        const auto received = mnl_socket_recvfrom(socket_, answer_.data(), answer_.size());
        if (received < 0) throw netlinkError(errno, "dump");
        const int result = mnl_cb_run(answer_.data(), static_cast<std::size_t>(received), sequence, portId_, callback,
                                      const_cast<std::function<void(const nlmsghdr*)>*>(&visit));
        if (result == MNL_CB_ERROR) throw netlinkError(errno, "dump");
        if (result == MNL_CB_STOP) return;
    }
}

void RtnetlinkSocket::forEachAttribute(const nlmsghdr* message, std::size_t headerSize,
                                       const std::function<void(const nlattr*)>& visit) {
    mnl_attr_parse(
        message, static_cast<unsigned>(headerSize),
        [](const nlattr* attribute, void* data) -> int {
            (*static_cast<const std::function<void(const nlattr*)>*>(data))(attribute);
            return MNL_CB_OK;
        },
        const_cast<std::function<void(const nlattr*)>*>(&visit));
}

}  // namespace qm
