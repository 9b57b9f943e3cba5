/*
 * Talks to the tunnel daemon over a Unix socket: each operation becomes a JSON request with its
 * own id, and the awaiting coroutine resumes when the reply with that id arrives. A request is
 * posted to the strand, recorded as pending, and then sent or queued; the first one opens the
 * connection. Incoming bytes pass through the parser, and each message goes to a pending
 * completion or to the status cache and its subscribers. When a connection fails, everything
 * pending fails with it, and the next request opens a new one.
 */
#include "platform/tunnelhost/tunnel_manager_client.hpp"

#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/runtime/pending_completion.hpp"
#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

namespace qm {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using tunnelhost::HostErrorCode;
using tunnelhost::TunnelStatus;
using tunnelhost::hostError;

namespace {
using Completion = std::function<void(std::exception_ptr, Json)>;

std::exception_ptr errorPointer(const Error& error) { return std::make_exception_ptr(error); }

// Serves both status events and replies. The range check matches the enumerators 0 to 5, so the
// cast gives a named status; 6 throws dataCorrupted.
TunnelStatus statusFrom(const Json& json) {
    auto it = json.find("status");
    if (it == json.end() || !it->is_number_integer()) {
        throw decodingError(DecodingCode::keyNotFound, "reply has no status");
    }
    const auto value = it->get<std::int64_t>();
    if (value < 0 || value > 5) throw decodingError(DecodingCode::dataCorrupted, "status out of range");
    return static_cast<TunnelStatus>(value);
}
}  // namespace

// The state behind the client, held by shared_ptr because socket handlers capture it and may still
// run after the client object is gone.
struct TunnelManagerClient::Impl : std::enable_shared_from_this<Impl> {
    // Requests are queued while connecting and written directly once open. fail leads back to
    // closed from either state, and a later request may then connect again.
    enum class State { closed, connecting, open };

    // The handler is shared so that a call already posted keeps it alive after the subscriber list
    // is cleared.
    struct Subscriber {
        asio::any_io_executor executor;
        std::shared_ptr<StatusHandler> handler;
    };

    Impl(asio::any_io_executor executor, std::string path)
        : strand(asio::make_strand(executor)), path(std::move(path)) {}

    // Everything below runs on `strand`, except the status cache and the
    // subscriber list, which have their own lock.
    asio::any_io_executor strand;
    std::string path;
    std::unique_ptr<asio::local::stream_protocol::socket> socket;
    State state = State::closed;
    bool shutDown = false;
    // Generation number, raised by fail. Each socket handler remembers the value it started with
    // and does nothing when it differs, so a late callback from a closed socket cannot touch its
    // successor.
    std::uint64_t connection = 0;
    struct Pending {
        Completion completion;
        // The configuration whose status the reply carries (status, start,
        // stop); applied here, in the order of the stream, so a reply never
        // overwrites a newer event.
        std::string identifier;
    };
    // Completions by request id. An entry leaves the map before its completion runs, so it cannot
    // be completed twice.
    std::map<std::int64_t, Pending> pending;
    // Requests submitted before the connection is open; their completions are already in the
    // pending map.
    std::deque<Json> waiting;
    // Framed messages in sending order. While a write runs, the front one must stay in place,
    // because the socket reads straight from it.
    std::deque<Bytes> outbox;
    bool writing = false;
    TunnelHostStreamParser parser;
    std::array<std::uint8_t, 64 * 1024> readBuffer{};
    // Atomic because request takes ids on the caller's thread while the handshake takes them on
    // the strand.
    std::atomic<std::int64_t> nextId{1};

    mutable std::mutex lock;
    std::map<std::string, TunnelStatus> statuses;
    std::vector<Subscriber> subscribers;

    // Runs on the strand and expects the id to be set. After shutdown the request fails at once
    // instead of opening a new socket.
    void submit(Json message, Completion completion) {
        const auto id = message["id"].get<std::int64_t>();
        if (shutDown) {
            completion(errorPointer(hostError(HostErrorCode::connectionLost)), {});
            return;
        }
        std::string identifier;
        const auto& op = message["op"];
        if (op == "status" || op == "start" || op == "stop") identifier = message["identifier"].get<std::string>();
        // Registered before sending, because send can fail at once on an oversize message and
        // reports that through this entry.
        pending.emplace(id, Pending{std::move(completion), std::move(identifier)});
        if (state == State::open) {
            send(std::move(message));
            return;
        }
        waiting.push_back(std::move(message));
        // When already connecting, the request only waits; opened sends it.
        if (state == State::closed) open();
    }

    // Does nothing when the reply came first. A request still in the queue is dropped, but one
    // already framed for sending is not recalled: the daemon may still carry it out, and its reply
    // then finds no entry and is ignored.
    void cancel(std::int64_t id) {
        auto it = pending.find(id);
        if (it == pending.end()) return;
        auto completion = std::move(it->second.completion);
        pending.erase(it);
        std::erase_if(waiting, [id](const Json& message) { return message["id"].get<std::int64_t>() == id; });
        completion(errorPointer(cancelledError()), {});
    }

    void open() {
        state = State::connecting;
        // Part of a message left over from an earlier connection would shift the framing of the
        // new stream, and a failed parser accepts no more bytes.
        parser = TunnelHostStreamParser();
        socket = std::make_unique<asio::local::stream_protocol::socket>(strand);
        const auto number = connection;
        socket->async_connect(asio::local::stream_protocol::endpoint(path),
                              [self = shared_from_this(), number](boost::system::error_code error) {
                                  if (number != self->connection || self->shutDown) return;
                                  if (error) {
                                      // Nothing was learned over a connection that never opened,
                                      // so there are no statuses to forget.
                                      self->fail(hostError(HostErrorCode::unreachable), false);
                                      return;
                                  }
                                  self->opened();
                              });
    }

    void opened() {
        state = State::open;
        // The handshake goes first; requests queued meanwhile follow it.
        Json hello{{"id", nextId++}, {"op", "hello"}, {"version", tunnelhost::protocolVersion}};
        pending.emplace(hello["id"].get<std::int64_t>(),
                        Pending{[self = shared_from_this()](std::exception_ptr error, Json reply) {
                                    // fail runs this completion too, with an error; returning here
                                    // keeps it from starting a second failure inside the first.
                                    if (error) return;
                                    auto version = reply.find("version");
                                    if (version == reply.end() || !version->is_number_integer() ||
                                        version->get<std::int64_t>() != tunnelhost::protocolVersion) {
                                        // Also fails the requests that were sent right behind the
                                        // handshake. The loop in received then sees the raised
                                        // connection number and stops.
                                        self->fail(hostError(HostErrorCode::versionMismatch), true);
                                    }
                                },
                                {}});
        send(std::move(hello));
        Json subscribe{{"id", nextId++}, {"op", "subscribe"}};
        // The reply itself is not needed; what matters is the status events that follow it.
        pending.emplace(subscribe["id"].get<std::int64_t>(), Pending{[](std::exception_ptr, Json) {}, {}});
        send(std::move(subscribe));
        while (!waiting.empty()) {
            send(std::move(waiting.front()));
            waiting.pop_front();
        }
        read();
    }

    void send(Json message) {
        Bytes bytes;
        try {
            bytes = tunnelhost::encodeMessage(message);
        } catch (const Error& error) {
            // Only this request fails. Nothing of it reached the outbox, so the stream stays
            // intact and the connection goes on.
            complete(message["id"].get<std::int64_t>(), errorPointer(error), {});
            return;
        }
        outbox.push_back(std::move(bytes));
        // A running write picks up the new entry when it finishes. Two writes at once could mix
        // the bytes of two messages.
        if (!writing) write();
    }

    // Writes the front message whole, then goes on until the outbox is empty. Adding to the back
    // of a deque does not move its elements, so send may queue more while the socket still reads
    // the front one.
    void write() {
        writing = true;
        const auto number = connection;
        asio::async_write(*socket, asio::buffer(outbox.front()),
                          [self = shared_from_this(), number](boost::system::error_code error, std::size_t) {
                              if (number != self->connection || self->shutDown) return;
                              if (error) {
                                  // The daemon may have said why before it
                                  // closed (a refusal): the read, always
                                  // waiting while the connection is open,
                                  // reports the end.
                                  self->outbox.clear();
                                  self->writing = false;
                                  return;
                              }
                              self->outbox.pop_front();
                              if (self->outbox.empty()) {
                                  self->writing = false;
                              } else {
                                  self->write();
                              }
                          });
    }

    // Only one read is outstanding at a time: the next starts after received has copied the bytes
    // into the parser, so the shared buffer is not overwritten early. A read may bring any part of
    // a message or several messages.
    void read() {
        const auto number = connection;
        socket->async_read_some(asio::buffer(readBuffer),
                                [self = shared_from_this(), number](boost::system::error_code error, std::size_t size) {
                                    if (number != self->connection || self->shutDown) return;
                                    if (error) {
                                        self->fail(hostError(HostErrorCode::connectionLost), true);
                                        return;
                                    }
                                    self->received(size);
                                });
    }

    void received(std::size_t size) {
        parser.append(std::span<const std::uint8_t>(readBuffer.data(), size));
        const auto number = connection;
        // Handling a message can end the connection. Comparing the number stops the loop before it
        // handles more of the old stream, and below it keeps read from using a socket that was
        // reset.
        while (number == connection) {
            auto item = parser.next();
            if (std::holds_alternative<TunnelHostStreamParser::NeedMore>(item)) break;
            if (auto* failure = std::get_if<TunnelHostStreamParser::Failure>(&item)) {
                fail(failure->error, true);
                return;
            }
            handle(std::get<TunnelHostStreamParser::Message>(item).json);
        }
        if (number == connection) read();
    }

    void handle(const Json& message) {
        // A message with an "event" key is treated as an event even if it also has an id.
        if (auto event = message.find("event"); event != message.end()) {
            if (*event == "status") {
                auto identifier = message.find("identifier");
                if (identifier == message.end() || !identifier->is_string()) return;
                // A status event that cannot be read is skipped; the connection and the cached
                // status stay as they were.
                try {
                    setStatus(identifier->get<std::string>(), statusFrom(message));
                } catch (const Error&) {
                }
            } else if (*event == "refused") {
                // Stands in when the refusal carries no readable error.
                Error error = hostError(HostErrorCode::badRequest);
                try {
                    error = Error::fromJson(message.at("error"));
                } catch (const std::exception&) {
                }
                // Ending the connection now gives pending operations the daemon's own reason
                // instead of the connectionLost that the closing socket would bring.
                fail(error, true);
            }
            return;
        }
        auto id = message.find("id");
        if (id == message.end() || !id->is_number_integer()) return;
        auto ok = message.find("ok");
        // Only a literal true counts as success; a reply without "ok" or with another value is
        // reported as an error.
        if (ok != message.end() && *ok == true) {
            complete(id->get<std::int64_t>(), nullptr, message);
            return;
        }
        Error error = hostError(HostErrorCode::badRequest);
        try {
            error = Error::fromJson(message.at("error"));
        } catch (const std::exception&) {
        }
        complete(id->get<std::int64_t>(), errorPointer(error), {});
    }

    void complete(std::int64_t id, std::exception_ptr error, Json reply) {
        auto it = pending.find(id);
        // An id without an entry is normal: the request may have been cancelled before its reply
        // came.
        if (it == pending.end()) return;
        auto entry = std::move(it->second);
        pending.erase(it);
        // The cache is updated before the completion runs, so a caller that resumes already finds
        // the new status there. A reply whose status cannot be read turns into a failure.
        if (!error && !entry.identifier.empty()) {
            try {
                // Replies change the cache without notifying; subscribers are told through status
                // events.
                setStatus(entry.identifier, statusFrom(reply), false);
            } catch (const Error& decoding) {
                error = errorPointer(decoding);
            }
        }
        entry.completion(std::move(error), std::move(reply));
    }

    // Ends the connection: every pending operation fails with `error`.
    void fail(const Error& error, bool wasOpen) {
        // Raised before the socket closes, so the handlers that the close aborts find an outdated
        // number and return.
        ++connection;
        state = State::closed;
        if (socket) {
            boost::system::error_code ignored;
            socket->close(ignored);
            socket.reset();
        }
        outbox.clear();
        writing = false;
        waiting.clear();
        // Taken out before any completion runs, so a completion that changes the pending map
        // cannot disturb this loop. The clear is needed because a moved-from map has no specified
        // content.
        auto failed = std::move(pending);
        pending.clear();
        for (auto& [id, entry] : failed) entry.completion(errorPointer(error), {});
        // Only a connection that was open can have left statuses that no longer hold; during
        // shutdown nobody is to be told.
        if (wasOpen && !shutDown) forgetStatuses();
    }

    // Stores the status and posts a call to each subscriber, even when the value is unchanged.
    // Posting means handlers run neither under the lock nor on the socket's strand, so a slow one
    // does not hold up the stream.
    void setStatus(const std::string& identifier, TunnelStatus status, bool notify = true) {
        std::vector<Subscriber> targets;
        {
            std::lock_guard guard(lock);
            statuses[identifier] = status;
            if (notify) targets = subscribers;
        }
        for (const auto& subscriber : targets) {
            asio::post(subscriber.executor, [handler = subscriber.handler, identifier, status] {
                (*handler)(identifier, status);
            });
        }
    }

    // The daemon went away: what it said before no longer holds.
    void forgetStatuses() {
        // The identifiers are collected first because setStatus takes the same lock, which is not
        // recursive. Entries already invalid are skipped: with one connected and one invalid, only
        // the first is announced.
        std::vector<std::string> known;
        {
            std::lock_guard guard(lock);
            for (const auto& [identifier, status] : statuses) {
                if (status != TunnelStatus::invalid) known.push_back(identifier);
            }
        }
        for (const auto& identifier : known) setStatus(identifier, TunnelStatus::invalid);
    }

    void shutdown() {
        // Set before fail runs, so that no statuses are announced and requests submitted later are
        // refused.
        shutDown = true;
        {
            std::lock_guard guard(lock);
            // Stops new notifications; calls already posted hold their handler and may still run.
            subscribers.clear();
        }
        fail(hostError(HostErrorCode::connectionLost), false);
    }
};

TunnelManagerClient::TunnelManagerClient(asio::any_io_executor executor, std::string socketPath)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(socketPath))) {}

TunnelManagerClient::~TunnelManagerClient() {
    // The socket must go while its executor still runs.
    auto impl = impl_;
    // Shared with the posted task, which may run after the wait below has given up and this
    // function has returned.
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(impl->strand, [impl, done] {
        impl->shutdown();
        done->set_value();
    });
    // The wait is bounded because a stopped executor, or one run only by this thread, would not
    // get to the task. Operations still pending end with connectionLost.
    finished.wait_for(std::chrono::seconds(2));
}

asio::awaitable<Json> TunnelManagerClient::request(Json message) {
    // Taken before posting, so the cancel hook below can name the request.
    const auto id = impl_->nextId++;
    message["id"] = id;
    auto impl = impl_;
    using Signature = void(std::exception_ptr, Json);
    // Capturing the message by reference works because the parameter lives in the coroutine frame,
    // which remains while the coroutine is suspended.
    auto start = [impl, id, &message](std::shared_ptr<PendingCompletion<Signature>> waiter) {
        // A weak pointer keeps the cancel hook from holding the connection state alive; once that
        // is gone, there is nothing left to cancel.
        std::weak_ptr<Impl> weak = impl;
        waiter->onCancel([weak, id] {
            if (auto impl = weak.lock()) {
                // Cancellation may be asked for on another thread, while the pending map may only
                // be touched on the strand.
                asio::post(impl->strand, [impl, id] { impl->cancel(id); });
            }
        });
        Completion completion = [waiter](std::exception_ptr error, Json reply) {
            waiter->complete(std::move(error), std::move(reply));
        };
        asio::post(impl->strand, [impl, message = std::move(message), completion = std::move(completion)]() mutable {
            impl->submit(std::move(message), std::move(completion));
        });
    };
    co_return co_await initiatePending<Signature>(std::move(start), asio::use_awaitable);
}

// GCC 12 miscompiles string literals inside coroutine bodies ("array used as
// initializer"), so requests are built and replies read in plain functions.
namespace {
Json requestFor(const char* op) { return Json{{"op", op}}; }

Json requestFor(const char* op, const std::string& identifier) { return Json{{"op", op}, {"identifier", identifier}}; }

Json helloRequest() { return Json{{"op", "hello"}, {"version", tunnelhost::protocolVersion}}; }

Json saveRequest(const TunnelProviderManager& manager) {
    return Json{{"op", "save"}, {"configuration", manager.toJson()}};
}

Json startRequest(const std::string& identifier, const std::optional<PropertyList>& options) {
    Json message = requestFor("start", identifier);
    // No options leaves the key out, while an empty list is sent as {}, so the daemon can tell the
    // two apart.
    if (options) message["options"] = propertyListToJson(*options);
    return message;
}

Json messageRequest(const std::string& identifier, const Bytes& data) {
    Json message = requestFor("message", identifier);
    // JSON text cannot carry arbitrary bytes, so they travel as Base64: 01 02 becomes "AQI=".
    message["data"] = base64::encode(data);
    return message;
}

std::vector<TunnelProviderManager> configurationsFrom(const Json& reply) {
    auto list = reply.find("configurations");
    if (list == reply.end() || !list->is_array()) {
        throw decodingError(DecodingCode::keyNotFound, "reply has no configurations");
    }
    std::vector<TunnelProviderManager> managers;
    // An item that throws while being read fails the whole call, so no partial list is returned.
    // An empty array gives an empty vector.
    for (const auto& item : *list) managers.push_back(TunnelProviderManager::fromJson(item));
    return managers;
}

TunnelProviderManager configurationFrom(const Json& reply) {
    auto it = reply.find("configuration");
    if (it == reply.end()) throw decodingError(DecodingCode::keyNotFound, "reply has no configuration");
    return TunnelProviderManager::fromJson(*it);
}

std::optional<Error> errorFrom(const Json& reply) {
    auto error = reply.find("error");
    // A missing key and an explicit null both mean that there is no error to report.
    if (error == reply.end() || error->is_null()) return std::nullopt;
    return Error::fromJson(*error);
}

// Tells three cases apart: null or a missing key gives nothing, Base64 text gives its bytes, and
// anything else throws a decoding error.
std::optional<Bytes> providerReplyFrom(const Json& reply) {
    auto data = reply.find("reply");
    if (data == reply.end() || data->is_null()) return std::nullopt;
    if (!data->is_string()) throw decodingError(DecodingCode::typeMismatch, "reply is not Base64 text");
    auto bytes = base64::decode(data->get_ref<const std::string&>());
    if (!bytes) throw decodingError(DecodingCode::dataCorrupted, "reply is not Base64 text");
    return bytes;
}
}  // namespace

asio::awaitable<void> TunnelManagerClient::connect() {
    // The handshake that opens every connection runs first; this answers
    // once it passed.
    co_await request(helloRequest());
}

asio::awaitable<std::vector<TunnelProviderManager>> TunnelManagerClient::loadAllFromPreferences() {
    co_return configurationsFrom(co_await request(requestFor("loadAll")));
}

asio::awaitable<TunnelProviderManager> TunnelManagerClient::saveToPreferences(TunnelProviderManager manager) {
    // The result is read from the daemon's reply, not copied from the argument, so callers should
    // go on with the returned configuration.
    co_return configurationFrom(co_await request(saveRequest(manager)));
}

asio::awaitable<TunnelProviderManager> TunnelManagerClient::loadFromPreferences(std::string identifier) {
    co_return configurationFrom(co_await request(requestFor("load", identifier)));
}

asio::awaitable<void> TunnelManagerClient::removeFromPreferences(std::string identifier) {
    co_await request(requestFor("remove", identifier));
}

// Answers from the cache without asking the daemon, under the lock and so from any thread. An
// identifier not heard of yet and one forgotten after a lost connection both give invalid.
TunnelStatus TunnelManagerClient::status(const std::string& identifier) const {
    std::lock_guard guard(impl_->lock);
    auto it = impl_->statuses.find(identifier);
    return it == impl_->statuses.end() ? TunnelStatus::invalid : it->second;
}

asio::awaitable<TunnelStatus> TunnelManagerClient::fetchStatus(std::string identifier) {
    // By the time the reply gets here, complete has already stored this status in the cache.
    co_return statusFrom(co_await request(requestFor("status", identifier)));
}

asio::awaitable<void> TunnelManagerClient::startVPNTunnel(std::string identifier, std::optional<PropertyList> options) {
    // The status in the reply is not returned, but complete has cached it before this resumes, so
    // status() reflects it. The same holds for stop.
    co_await request(startRequest(identifier, options));
}

asio::awaitable<void> TunnelManagerClient::stopVPNTunnel(std::string identifier) {
    co_await request(requestFor("stop", identifier));
}

asio::awaitable<std::optional<Error>> TunnelManagerClient::fetchLastDisconnectError(std::string identifier) {
    // A request that fails throws, so a returned error is the one the daemon recorded for the
    // tunnel, not a failure to ask.
    co_return errorFrom(co_await request(requestFor("lastError", identifier)));
}

asio::awaitable<std::optional<Bytes>> TunnelManagerClient::sendProviderMessage(std::string identifier, Bytes message) {
    co_return providerReplyFrom(co_await request(messageRequest(identifier, message)));
}

// Registers for later events only: the current statuses are not replayed, and no connection is
// opened by this call. The handler stays registered until the client shuts down.
void TunnelManagerClient::onStatusChange(asio::any_io_executor executor, StatusHandler handler) {
    std::lock_guard guard(impl_->lock);
    impl_->subscribers.push_back(
        Impl::Subscriber{asio::make_strand(executor), std::make_shared<StatusHandler>(std::move(handler))});
}

}  // namespace qm
