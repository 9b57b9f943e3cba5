#pragma once

// A blocking client that speaks the daemon's wire format by hand, for tests
// that send what the real client never would, and for forked children that
// must not touch the parent's runtime.

#include <cerrno>
#include <optional>
#include <string>

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "platform/tunnelhost/tunnel_host_protocol.hpp"

namespace qm::test {

class RawFerrowinClient {
public:
    // Connects at once, or with `later` only makes the socket (connect() then
    // needs no new descriptor).
    explicit RawFerrowinClient(const std::string& path, bool later = false) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (!later) connect();
    }

    bool connect() {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        path_.copy(address.sun_path, sizeof address.sun_path - 1);
        if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            if (fd_ >= 0) ::close(fd_);
            fd_ = -1;
            return false;
        }
        timeval limit{5, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        return true;
    }
    ~RawFerrowinClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    RawFerrowinClient(const RawFerrowinClient&) = delete;
    RawFerrowinClient& operator=(const RawFerrowinClient&) = delete;

    bool connected() const { return fd_ >= 0; }

    bool sendBytes(const Bytes& bytes) {
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t wrote = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
            if (wrote <= 0) return false;
            done += static_cast<std::size_t>(wrote);
        }
        return true;
    }

    bool send(const nlohmann::ordered_json& message) { return sendBytes(tunnelhost::encodeMessage(message)); }

    // The next message, or none at the end of the stream (or after 5 s).
    std::optional<nlohmann::ordered_json> receive() {
        auto body = receiveText();
        if (!body) return std::nullopt;
        return nlohmann::ordered_json::parse(*body);
    }

    // The next message's text, unparsed.
    std::optional<std::string> receiveText() {
        std::uint8_t header[4];
        if (!readExactly(header, 4)) return std::nullopt;
        const std::size_t size = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                 (std::size_t{header[2]} << 8) | header[3];
        std::string body(size, '\0');
        if (!readExactly(reinterpret_cast<std::uint8_t*>(body.data()), size)) return std::nullopt;
        return body;
    }

    // Sends a request and returns the reply to it, skipping events.
    std::optional<nlohmann::ordered_json> call(nlohmann::ordered_json request) {
        const auto id = ++nextId_;
        request["id"] = id;
        if (!send(request)) return std::nullopt;
        for (;;) {
            auto message = receive();
            if (!message || (message->contains("id") && (*message)["id"] == id)) return message;
        }
    }

    // True when the daemon closed the connection.
    bool closedByPeer() {
        std::uint8_t byte;
        return ::recv(fd_, &byte, 1, 0) == 0;
    }

    // True while the daemon keeps the connection open and has sent nothing
    // (looked at without waiting).
    bool openAndQuiet() {
        std::uint8_t byte;
        const ssize_t got = ::recv(fd_, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
        return got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

private:
    bool readExactly(std::uint8_t* out, std::size_t size) {
        std::size_t done = 0;
        while (done < size) {
            const ssize_t got = ::recv(fd_, out + done, size - done, 0);
            if (got <= 0) return false;
            done += static_cast<std::size_t>(got);
        }
        return true;
    }

    std::string path_;
    int fd_ = -1;
    std::int64_t nextId_ = 100;
};

}  // namespace qm::test
