#pragma once

// A fake reserve entry for tests and benchmarks: a WebSocket server over TLS on
// 127.0.0.1 (a leaf under the test's CA, so the client reaches it with the
// system's trust), which admits a client only with "Authorization: Bearer
// <ticket>" and then relays binary messages to a TCP connection of its own to
// a target (the fake node) and the target's bytes back as binary messages, so
// the client's pinned TLS runs end to end through it.
//
// The test acts during a session through its handle: send a text message or a
// binary message of any size, close with a code, and learn the close code the
// client sent. How the entry answers the upgrade is scripted (admit, stall
// without answering, refuse with 403).
//
//     test::FakeReserveRelay relay({.identity = ..., .ticket = ticket,
//                                   .targetPort = node.port()});
//     transport->connectThroughReserve(relay.url(), ticket, ...);
//     auto session = relay.nextSession();
//     session->sendText("hello");   // the client must fail
//
// Every wait is bounded and throws std::runtime_error on timeout. The relay
// runs on its own thread; every method is safe from the test thread.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/core/bytes.hpp"
#include "platform/core/url.hpp"
#include "devservice/peers/fake_control_plane.hpp"

namespace qm::test {

using namespace std::chrono_literals;

struct FakeReserveRelayOptions {
    enum class Open { admit, stall, refuse };

    ServerIdentity identity;
    std::string ticket;
    std::string targetAddress = "127.0.0.1";
    // 0: no target; every binary message from the client comes back as it was.
    std::uint16_t targetPort = 0;
    Open open = Open::admit;
};

class FakeReserveRelaySession {
public:
    struct Impl;
    explicit FakeReserveRelaySession(std::shared_ptr<Impl> impl);
    ~FakeReserveRelaySession();

    // The upgrade request's Authorization values, in order.
    std::vector<std::string> authorization() const;
    void sendText(std::string text);
    void sendBinary(Bytes message);
    void close(std::uint16_t code = 1000);
    // The close code the client sent; throws when none came within `limit`.
    std::uint16_t waitClientClose(std::chrono::milliseconds limit = 10s);
    // Binary messages taken from the client so far.
    std::uint64_t messagesReceived() const;

private:
    std::shared_ptr<Impl> impl_;
};

class FakeReserveRelay {
public:
    explicit FakeReserveRelay(FakeReserveRelayOptions options);
    ~FakeReserveRelay();
    FakeReserveRelay(const FakeReserveRelay&) = delete;
    FakeReserveRelay& operator=(const FakeReserveRelay&) = delete;

    std::uint16_t port() const;
    // "wss://127.0.0.1:<port>/v1/reserve"
    Url url() const;
    // The next admitted session, in order.
    std::shared_ptr<FakeReserveRelaySession> nextSession(std::chrono::milliseconds limit = 10s);
    // Upgrade requests read so far (admitted or not).
    std::size_t upgradeRequests() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm::test
