#pragma once

// The carrier of the reserve path: a secure WebSocket to the reserve entry,
// opened with the reserve ticket, relayed byte for byte to a local socket pair
// whose other end carries the transport's pinned TLS. The bridge never looks
// inside the bytes: every chunk read from the local end becomes one binary
// message, every binary message is written to the local end.
//
// No listener is ever opened: the pair is made when the WebSocket opens and
// `ready` hands the transport its end, so no other local process can take the
// relay. The transport starting its TLS on that end (inside `ready`) counts as
// the local connection being accepted; the open check 20 seconds after start
// covers the WebSocket opening and that start together.
//
// Threading: everything runs on the owning transport's serial queue; start()
// and stop() are called there, `ready` and `failure` are called there, and
// every handler holds the bridge weakly and does nothing once it is stopped.
// A bridge reports at most one failure, after it has released everything; it
// serves one attempt.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/url.hpp"
#include "platform/net/local_socket_pair.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/net/wss_client.hpp"
#include "platform/runtime/serial_queue.hpp"

namespace qm {

class ReserveWebSocketBridge final : public std::enable_shared_from_this<ReserveWebSocketBridge> {
public:
    // Told the transport's end of the local pair, once.
    using Ready = std::function<void(std::shared_ptr<OwnedSocket> localEnd)>;
    using Failure = std::function<void(const Error& error)>;
    // Makes the WebSocket client; the default is a WssClient with the system's trust.
    using ClientFactory = std::function<std::shared_ptr<WssClient>(const SerialQueue&, WssClientParameters)>;

    static constexpr double openCheckSeconds = 20;
    static constexpr std::size_t maximumMessage = 65536;
    static constexpr std::size_t localReadSize = 16384;
    static constexpr std::size_t minimumTicketLength = 32;
    static constexpr std::uint16_t goingAway = 1001;

    static constexpr std::string_view badEntryText = "Некорректный резервный вход";
    static constexpr std::string_view openTimedOutText = "Резервный вход не ответил вовремя";
    static constexpr std::string_view localClosedText = "Внутреннее соединение закрыто";
    static constexpr std::string_view textMessageText = "Резервный вход прислал текст вместо зашифрованных данных";
    static constexpr std::string_view badMessageText = "Некорректный резервный пакет";
    static constexpr std::string_view entryClosedText = "Резервный вход закрыл соединение";

    // The reserve entry is checked against `anchors`.
    static std::shared_ptr<ReserveWebSocketBridge> create(SerialQueue queue, ClientFactory makeClient = {},
                                                          TrustAnchors anchors = TrustAnchors::machine());
    ~ReserveWebSocketBridge();

    // Starts the bridge to the reserve entry at `url` with `ticket`. A URL
    // that is not "wss", carries a user or password, or a host or ticket that
    // could break a header line, or a ticket under 32 characters: `failure`
    // hears OstaError::permanent("Некорректный резервный вход") at once and
    // nothing starts.
    void start(const Url& url, const std::string& ticket, Ready ready, Failure failure);
    // Ends the bridge (the WebSocket closes with 1001, no reason); repeated
    // calls do nothing.
    void stop();
    bool stopped() const noexcept { return stopped_; }
    // The numeric address of the reserve entry the WebSocket is connected
    // to, once it is; on the queue.
    std::optional<std::string> remoteAddress() const {
        return client_ ? client_->remoteAddress() : std::nullopt;
    }

private:
    ReserveWebSocketBridge(SerialQueue queue, ClientFactory makeClient, TrustAnchors anchors);

    void opened(const std::optional<Error>& error);
    void readLocal();
    void sendToEntry(std::size_t count);
    void receiveFromEntry();
    void fail(const Error& error);

    struct Local;

    SerialQueue queue_;
    ClientFactory makeClient_;
    TrustAnchors anchors_;
    // Touched only on queue_.
    std::shared_ptr<WssClient> client_;
    std::unique_ptr<Local> local_;
    Ready ready_;
    Failure failure_;
    Cancelable openCheck_;
    bool accepted_ = false;
    bool stopped_ = false;
};

}  // namespace qm
