/*
 * Makes a connected pair of close-on-exec Unix stream sockets and gives each descriptor one owner,
 * which closes it on destruction or when another is moved in.
 */
#include "platform/net/local_socket_pair.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "platform/core/error.hpp"

namespace qm {

OwnedSocket::~OwnedSocket() {
    if (fd_ >= 0) ::close(fd_);
}

OwnedSocket& OwnedSocket::operator=(OwnedSocket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        // Leaves -1 in the source, so its destructor closes nothing.
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

LocalSocketPair LocalSocketPair::make() {
    int fds[2] = {-1, -1};
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        throw fileError(errno, "local socket pair");
    }
    return LocalSocketPair{OwnedSocket(fds[0]), OwnedSocket(fds[1])};
}

}  // namespace qm
