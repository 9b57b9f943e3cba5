/*
 * Relays bytes between a local socket pair and a WebSocket client, one chunk at a time in each
 * direction. start() checks its input, arms the open check and opens the client; opened() then
 * makes the pair, hands one end out and starts two loops. One loop reads locally, sends and reads
 * again; the other receives a message, writes it and receives again, so a slow side holds its
 * source back instead of filling memory. Failures go through fail(), which stops the bridge before
 * it reports, and stopped_ turns handlers still in flight into no-ops.
 */
#include "tunnel/transport/reserve_web_socket_bridge.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/write.hpp>

#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

// The cast matters where char is signed: byte 0xD0 would compare as -48 and count as a control
// character. Bytes from 0x80 up pass, and so does an empty text, which is why start() checks the
// host's presence and the ticket's length separately.
bool safeHeaderText(std::string_view text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

Error localError(const boost::system::error_code& ec, const char* what) {
    return netError(NetCode::networkConnectionLost, std::string(what) + ": " + ec.message());
}

}  // namespace

// The bridge's end of the local pair and its one buffer in each direction.
struct ReserveWebSocketBridge::Local {
    explicit Local(const asio::any_io_executor& executor) : socket(executor) {}
    asio::local::stream_protocol::socket socket;
    std::vector<std::uint8_t> readBuffer = std::vector<std::uint8_t>(localReadSize);
    // asio::buffer only points at the bytes, so the message is kept here while it is written. The
    // next receive starts from the write's completion, so no later message replaces it midway.
    Bytes writing;
};

ReserveWebSocketBridge::ReserveWebSocketBridge(SerialQueue queue, ClientFactory makeClient, TrustAnchors anchors)
    : queue_(std::move(queue)), makeClient_(std::move(makeClient)), anchors_(std::move(anchors)) {
    // Calling an empty std::function throws, so the default goes in here and start() can call the
    // factory without a check.
    if (!makeClient_) {
        makeClient_ = [](const SerialQueue& queue, WssClientParameters parameters) {
            return WssClient::create(queue, std::move(parameters));
        };
    }
}

std::shared_ptr<ReserveWebSocketBridge> ReserveWebSocketBridge::create(SerialQueue queue, ClientFactory makeClient,
                                                                       TrustAnchors anchors) {
    // The constructor is private, out of reach of std::make_shared. The bridge must be owned by a
    // shared_ptr, or weak_from_this() would give handlers nothing to lock.
    return std::shared_ptr<ReserveWebSocketBridge>(
        new ReserveWebSocketBridge(std::move(queue), std::move(makeClient), std::move(anchors)));
}

// After stop() client_ is already null, so the cancel concerns a bridge dropped without it. No
// callback runs from here.
ReserveWebSocketBridge::~ReserveWebSocketBridge() {
    openCheck_.cancel();
    if (local_) {
        boost::system::error_code ignored;
        local_->socket.close(ignored);
    }
    if (client_) client_->cancel();
}

void ReserveWebSocketBridge::start(const Url& url, const std::string& ticket, Ready ready, Failure failure) {
    // A repeated start() is ignored silently: its `failure` is not called.
    if (stopped_ || client_) return;
    const bool valid = url.scheme() == "wss" && !url.hasUserInfo() && url.hasHost() && safeHeaderText(url.host()) &&
                       ticket.size() >= minimumTicketLength && safeHeaderText(ticket);
    if (!valid) {
        stopped_ = true;
        if (failure) failure(OstaError::permanent(std::string(badEntryText)));
        return;
    }
    ready_ = std::move(ready);
    failure_ = std::move(failure);

    std::weak_ptr<ReserveWebSocketBridge> weak = weak_from_this();
    // Scheduled before the WebSocket's own open time-out of the same length,
    // so the check decides.
    openCheck_ = queue_.postAfter(openCheckSeconds, [weak] {
        auto self = weak.lock();
        // Success does not cancel the timer; accepted_ is what makes a later firing do nothing.
        if (!self || self->stopped_ || self->accepted_) return;
        self->fail(OstaError::message(std::string(openTimedOutText)));
    });

    WssClientParameters parameters;
    parameters.url = url;
    parameters.trust = TrustPolicy::system(url.host(), anchors_);
    parameters.headers = {{"Authorization", "Bearer " + ticket}};
    parameters.openTimeout = openCheckSeconds;
    parameters.maxMessageSize = maximumMessage;
    client_ = makeClient_(queue_, std::move(parameters));
    // The bridge owns the client, so a strong capture in the client's callback could keep both
    // alive.
    client_->open([weak](const std::optional<Error>& error) {
        if (auto self = weak.lock()) self->opened(error);
    });
}

void ReserveWebSocketBridge::opened(const std::optional<Error>& error) {
    if (stopped_) return;
    if (error) {
        fail(*error);
        return;
    }
    LocalSocketPair pair;
    try {
        pair = LocalSocketPair::make();
    } catch (const Error& e) {
        fail(e);
        return;
    }
    local_ = std::make_unique<Local>(queue_.executor());
    boost::system::error_code ec;
    local_->socket.assign(asio::local::stream_protocol(), pair.first.get(), ec);
    if (ec) {
        fail(localError(ec, "local pair"));
        return;
    }
    // Released only after assign() succeeded: until then the pair still owns the descriptor on the
    // early return, and afterwards the asio socket alone must close it.
    pair.first.release();

    // The transport starts its TLS on its end inside `ready`: from then on the
    // local connection counts as accepted.
    auto ready = std::move(ready_);
    // A moved-from std::function has an unspecified value, so it is emptied explicitly.
    ready_ = nullptr;
    // Keeps the bridge alive if `ready` drops the last outside reference to it.
    auto self = shared_from_this();
    if (ready) ready(std::make_shared<OwnedSocket>(std::move(pair.second)));
    // `ready` may have stopped the bridge, which leaves client_ null; the loops below would then
    // dereference it.
    if (stopped_) return;
    accepted_ = true;
    readLocal();
    receiveFromEntry();
}

void ReserveWebSocketBridge::readLocal() {
    std::weak_ptr<ReserveWebSocketBridge> weak = weak_from_this();
    local_->socket.async_read_some(asio::buffer(local_->readBuffer),
                                   [weak](const boost::system::error_code& error, std::size_t count) {
                                       auto self = weak.lock();
                                       if (!self || self->stopped_) return;
                                       // An empty read counts as the end too, so sendToEntry()
                                       // never gets a count of 0.
                                       if (error == asio::error::eof || (!error && count == 0)) {
                                           self->fail(OstaError::message(std::string(localClosedText)));
                                       } else if (error) {
                                           self->fail(localError(error, "local read"));
                                       } else {
                                           self->sendToEntry(count);
                                       }
                                   });
}

void ReserveWebSocketBridge::sendToEntry(std::size_t count) {
    std::weak_ptr<ReserveWebSocketBridge> weak = weak_from_this();
    // Copies just the bytes of this read, since the rest of the buffer may hold older data. With
    // 40000 bytes waiting, at least three messages go out, as two reads carry at most 32768.
    Bytes message(local_->readBuffer.begin(), local_->readBuffer.begin() + static_cast<std::ptrdiff_t>(count));
    client_->send(std::move(message), [weak](const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (error) {
            self->fail(*error);
        } else {
            // Reading resumes only once the send has completed, so one chunk at most is on its way
            // to the entry.
            self->readLocal();
        }
    });
}

void ReserveWebSocketBridge::receiveFromEntry() {
    std::weak_ptr<ReserveWebSocketBridge> weak = weak_from_this();
    client_->receive([weak](std::optional<WssMessage> message, const std::optional<Error>& error) {
        auto self = weak.lock();
        if (!self || self->stopped_) return;
        if (error) {
            // The client never reads an oversized message whole.
            if (error->is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::dataLengthExceedsMaximum))) {
                self->fail(OstaError::message(std::string(badMessageText)));
            } else {
                self->fail(*error);
            }
            return;
        }
        // Neither an error nor a message means the entry ended the WebSocket.
        if (!message) {
            self->fail(OstaError::message(std::string(entryClosedText)));
            return;
        }
        if (message->text) {
            self->fail(OstaError::message(std::string(textMessageText)));
            return;
        }
        // A size of 65536 still passes; 0 and 65537 end the bridge.
        if (message->data.empty() || message->data.size() > maximumMessage) {
            self->fail(OstaError::message(std::string(badMessageText)));
            return;
        }
        if (!self->local_) return;  // no local end: the message is dropped and receiving ends
        self->local_->writing = std::move(message->data);
        asio::async_write(self->local_->socket, asio::buffer(self->local_->writing),
                          [weak](const boost::system::error_code& error, std::size_t) {
                              auto self = weak.lock();
                              if (!self || self->stopped_) return;
                              if (error) {
                                  self->fail(localError(error, "local write"));
                              } else {
                                  self->receiveFromEntry();
                              }
                          });
    });
}

void ReserveWebSocketBridge::fail(const Error& error) {
    if (stopped_) return;
    // Taken out first because stop() clears failure_. The local copy also stays valid if the
    // callback destroys the bridge, and no member is touched after the call.
    auto failure = std::move(failure_);
    failure_ = nullptr;
    stop();
    if (failure) failure(error);
}

void ReserveWebSocketBridge::stop() {
    if (stopped_) return;
    // Set before anything is closed, so handlers woken by the closing, or a nested stop(), return
    // at once.
    stopped_ = true;
    ready_ = nullptr;
    failure_ = nullptr;
    openCheck_.cancel();
    if (local_) {
        boost::system::error_code ignored;
        // Only the socket closes; local_ itself stays, because cancelled operations may still
        // refer to its buffers.
        local_->socket.close(ignored);
    }
    // client_ is emptied before close() runs, so remoteAddress() already answers none during that
    // call.
    if (auto client = std::move(client_)) client->close(goingAway);
}

}  // namespace qm
