#pragma once

// A connected pair of local stream sockets (AF_UNIX), as the reserve bridge
// uses to carry the tunnel's TLS without any listener: one end is relayed, the
// other is the TLS client's transport. Nothing outside this process can reach
// either end.

#include <utility>

namespace qm {

// One owned socket descriptor: closed when dropped unless released.
class OwnedSocket {
public:
    OwnedSocket() = default;
    explicit OwnedSocket(int fd) noexcept : fd_(fd) {}
    ~OwnedSocket();
    OwnedSocket(OwnedSocket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedSocket& operator=(OwnedSocket&& other) noexcept;
    OwnedSocket(const OwnedSocket&) = delete;
    OwnedSocket& operator=(const OwnedSocket&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    // Hands the descriptor over; this object no longer closes it.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

struct LocalSocketPair {
    OwnedSocket first;
    OwnedSocket second;

    // Throws an Error of domain "com.quillmere.file" with the system's errno
    // when the pair cannot be made (descriptors exhausted).
    static LocalSocketPair make();
};

}  // namespace qm
