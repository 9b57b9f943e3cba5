#pragma once

// A secure WebSocket client (Beast over Asio SSL and OpenSSL), owned by one
// serial queue: open, one binary message sent at a time, one message received
// at a time, close with a code. Every completion runs on the queue.
//
// Opening resolves the URL's host, connects, runs TLS 1.2+ with the trust
// policy (by default the system's trust for the URL's host; SNI for DNS
// names) and the WebSocket upgrade with the given headers, all within the
// open time-out. Messages larger than maxMessageSize are never read whole:
// the receive fails with NetCode::dataLengthExceedsMaximum.
//
// Errors are of the domain "com.quillmere.net": -1001 time-out, -1002 not a
// wss URL, -1000 a header that holds a control character, -1003 unknown host,
// -1004 refused, -1005 connection lost, -1011 the server declined the upgrade,
// -1103 message too large, -1200 TLS failure, -1202 server certificate
// refused, -999 after cancel().
//
//     auto client = WssClient::create(queue, {.url = url, .headers = {{"Authorization", "Bearer " + t}}});
//     client->open([](std::optional<Error> error) { ... });
//     client->receive([](std::optional<WssMessage> message, std::optional<Error> error) { ... });

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/url.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

struct WssClientParameters {
    Url url;
    // Sent with the upgrade request, in order.
    std::vector<std::pair<std::string, std::string>> headers;
    // Seconds for the whole opening.
    double openTimeout = 20;
    std::size_t maxMessageSize = 65536;
    // None: the system's trust for the URL's host.
    std::optional<TrustPolicy> trust;
};

struct WssMessage {
    Bytes data;
    bool text = false;
};

class WssClient final : public std::enable_shared_from_this<WssClient> {
public:
    using OpenCompletion = std::function<void(const std::optional<Error>& error)>;
    using SendCompletion = std::function<void(const std::optional<Error>& error)>;
    // A message; or neither message nor error when the server closed the
    // WebSocket (its close code in closeCode()); or the error that ended it.
    using ReceiveCompletion =
        std::function<void(std::optional<WssMessage> message, const std::optional<Error>& error)>;

    static std::shared_ptr<WssClient> create(SerialQueue queue, WssClientParameters parameters);
    ~WssClient();

    // Call on the queue, once.
    void open(OpenCompletion completion);
    // One binary message; one send at a time.
    void send(Bytes message, SendCompletion completion);
    // The next message; one receive at a time.
    void receive(ReceiveCompletion completion);
    // Sends a close frame with `code` and no reason (after a send under way),
    // then ends the connection; pending operations end with cancellation.
    // Further calls (and cancel) do nothing more.
    void close(std::uint16_t code);
    // Ends the connection at once, without a close frame.
    void cancel();

    // The code of the server's close frame, once one arrived.
    std::optional<std::uint16_t> closeCode() const;
    // The numeric address of the server's end of the TCP connection, once
    // connected; none before that and once ended.
    std::optional<std::string> remoteAddress() const;

    struct Impl;

private:
    explicit WssClient(std::shared_ptr<Impl> impl);
    std::shared_ptr<Impl> impl_;
};

}  // namespace qm
