#pragma once

// One rtnetlink socket (libmnl): requests answered by an acknowledgement and
// dumps read to the end. Blocking; used off the provider's queue.

#include <cstdint>
#include <functional>
#include <vector>

struct mnl_socket;
struct nlmsghdr;
struct nlattr;

namespace qm {

class RtnetlinkSocket {
public:
    // Throws an Error (netconfig domain, the errno) when the socket cannot
    // be opened.
    RtnetlinkSocket();
    ~RtnetlinkSocket();
    RtnetlinkSocket(const RtnetlinkSocket&) = delete;
    RtnetlinkSocket& operator=(const RtnetlinkSocket&) = delete;

    // A buffer for one message; `header` places a message header at its
    // start with the given type and flags (NLM_F_REQUEST added).
    std::vector<char>& buffer() noexcept { return buffer_; }
    nlmsghdr* header(std::uint16_t type, std::uint16_t flags);

    // Sends the message with NLM_F_ACK; returns 0 or the positive errno the
    // kernel answered.
    int request(nlmsghdr* message);
    // Sends a dump request and calls `visit` with each answer until the end.
    // Throws an Error when the dump fails.
    void dump(nlmsghdr* message, const std::function<void(const nlmsghdr*)>& visit);

    // Calls `visit` with each attribute of `message` after its family
    // header of `headerSize` bytes.
    static void forEachAttribute(const nlmsghdr* message, std::size_t headerSize,
                                 const std::function<void(const nlattr*)>& visit);

private:
    mnl_socket* socket_ = nullptr;
    unsigned portId_ = 0;
    unsigned sequence_ = 0;
    std::vector<char> buffer_;
    std::vector<char> answer_;
};

}  // namespace qm
