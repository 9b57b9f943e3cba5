/*
 * Runs a TLS WebSocket server on one io thread and hands its sessions to the test thread. The
 * accept loop starts one coroutine per connection, which does the handshake, reads the upgrade,
 * checks the ticket and connects the target. An admitted session then runs a writer, a client
 * reader and, with a target, a target reader. What goes to the client passes through the session's
 * out queue, so only the writer sends messages. The test thread posts its messages to the io
 * thread and reads results under a mutex, waiting on a condition variable.
 */
#include "devservice/peers/fake_reserve_relay.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;
using asio::use_awaitable;

// Upper bound of one read from the target, and so of one binary message to the client: 40000 bytes
// from the target arrive as at least three messages.
constexpr std::size_t relayReadSize = 16384;

}  // namespace

struct FakeReserveRelaySession::Impl : std::enable_shared_from_this<FakeReserveRelaySession::Impl> {
    // The timers and the target socket take the stream's executor, so their handlers run on the
    // same io thread as the WebSocket's.
    Impl(ssl::stream<tcp::socket> stream) : ws(std::move(stream)), wake(ws.get_executor()), drained(ws.get_executor()), target(ws.get_executor()) {
        // A timer that never expires by itself serves as a signal: cancel() is what wakes its
        // waiter.
        wake.expires_at(asio::steady_timer::time_point::max());
    }

    // Must stay declared first, because the three members below are built from its executor.
    websocket::stream<ssl::stream<tcp::socket>> ws;
    asio::steady_timer wake;
    asio::steady_timer drained;
    tcp::socket target;

    struct Out {
        Bytes data;
        bool text = false;
        // When set, the writer starts the closing handshake with this code and ignores data and
        // text.
        std::optional<std::uint16_t> close;
    };
    std::deque<Out> out;  // io thread only
    bool ended = false;   // io thread only
    // Set in serve() before the session's coroutines start; without a target, fromClient() echoes
    // instead of forwarding.
    bool hasTarget = false;

    // Guards the members below, which the io thread writes and the test thread reads; changed is
    // signalled when clientClose is set.
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> authorization;
    std::optional<std::uint16_t> clientClose;
    std::uint64_t received = 0;

    // Callable from the test thread: the queue is touched only inside the posted handler, which
    // also keeps the session alive until it has run. Messages pushed by one thread keep their
    // order.
    void push(Out message) {
        asio::post(ws.get_executor(), [self = shared_from_this(), message = std::move(message)]() mutable {
            self->out.push_back(std::move(message));
            self->wake.cancel();
        });
    }

    // Runs on the io thread and acts once. Closing both sockets makes pending reads and writes
    // complete with an error, and cancelling both timers wakes the waiting coroutines, so each
    // sees ended or an error and returns.
    void end() {
        if (ended) return;
        ended = true;
        boost::system::error_code ignored;
        beast::get_lowest_layer(ws).close(ignored);
        target.close(ignored);
        wake.cancel();
        drained.cancel();
    }

    // Sends queued messages one at a time, since a WebSocket stream allows only one write in
    // progress. Nothing else runs between the empty check and the wait, so a push cannot slip in
    // unnoticed.
    asio::awaitable<void> writer() {
        auto self = shared_from_this();
        while (!ended) {
            if (out.empty()) {
                boost::system::error_code ec;
                wake.expires_at(asio::steady_timer::time_point::max());
                // Cancellation is the normal way out of this wait, so its error is dropped and the
                // loop looks at ended and out again.
                co_await wake.async_wait(asio::redirect_error(use_awaitable, ec));
                continue;
            }
            Out next = std::move(out.front());
            out.pop_front();
            boost::system::error_code ec;
            if (next.close) {
                co_await ws.async_close(websocket::close_reason(*next.close), asio::redirect_error(use_awaitable, ec));
                continue;
            }
            ws.text(next.text);
            co_await ws.async_write(asio::buffer(next.data), asio::redirect_error(use_awaitable, ec));
            // Wakes fromTarget() after the write has finished, even a failed one; it then checks
            // the queue and ended for itself.
            drained.cancel();
            if (ec) end();
        }
    }

    // Client messages to the target.
    asio::awaitable<void> fromClient() {
        auto self = shared_from_this();
        beast::flat_buffer buffer;
        while (!ended) {
            boost::system::error_code ec;
            co_await ws.async_read(buffer, asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // Only a close frame from the client gives a code. A connection that merely drops
                // ends the session and leaves clientClose empty.
                if (ec == websocket::error::closed) {
                    std::lock_guard lock(mutex);
                    clientClose = static_cast<std::uint16_t>(ws.reason().code);
                    changed.notify_all();
                }
                end();
                co_return;
            }
            {
                std::lock_guard lock(mutex);
                // Counts each complete message before it is echoed or forwarded.
                ++received;
            }
            if (!hasTarget) {
                const auto data = buffer.cdata();
                const auto* begin = static_cast<const std::uint8_t*>(data.data());
                // The bytes are copied because the buffer is emptied below, perhaps before the
                // writer sends them. The echo goes out as binary.
                out.push_back({Bytes(begin, begin + data.size()), false, {}});
                wake.cancel();
            } else if (target.is_open()) {
                // The next client message is read only after this write completes, so a slow
                // target holds the client back.
                co_await asio::async_write(target, buffer.cdata(), asio::redirect_error(use_awaitable, ec));
                if (ec) {
                    end();
                    co_return;
                }
            }
            // Without this the next read would append to the message already handled.
            buffer.consume(buffer.size());
        }
    }

    // Target bytes to the client.
    asio::awaitable<void> fromTarget() {
        auto self = shared_from_this();
        std::vector<std::uint8_t> chunk(relayReadSize);
        while (!ended) {
            boost::system::error_code ec;
            const std::size_t count =
                co_await target.async_read_some(asio::buffer(chunk), asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // The node went: so does the entry, with a normal close.
                out.push_back({{}, false, std::uint16_t(1000)});
                wake.cancel();
                co_return;
            }
            out.push_back({Bytes(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(count)), false, {}});
            wake.cancel();
            // One chunk in flight: wait until the writer took it.
            while (!ended && !out.empty()) {
                drained.expires_at(asio::steady_timer::time_point::max());
                co_await drained.async_wait(asio::redirect_error(use_awaitable, ec));
            }
        }
    }
};

FakeReserveRelaySession::FakeReserveRelaySession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeReserveRelaySession::~FakeReserveRelaySession() = default;

std::vector<std::string> FakeReserveRelaySession::authorization() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->authorization;
}
void FakeReserveRelaySession::sendText(std::string text) { impl_->push({toBytes(text), true, {}}); }
void FakeReserveRelaySession::sendBinary(Bytes message) { impl_->push({std::move(message), false, {}}); }
void FakeReserveRelaySession::close(std::uint16_t code) { impl_->push({{}, false, code}); }

// Returns the same code on later calls, as nothing clears it. A client that disconnects without a
// close frame makes this throw once the limit has passed.
std::uint16_t FakeReserveRelaySession::waitClientClose(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [&] { return impl_->clientClose.has_value(); })) {
        throw std::runtime_error("fake reserve relay: no close from the client");
    }
    return *impl_->clientClose;
}

std::uint64_t FakeReserveRelaySession::messagesReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

struct FakeReserveRelay::Impl : std::enable_shared_from_this<FakeReserveRelay::Impl> {
    explicit Impl(FakeReserveRelayOptions options) : options(std::move(options)) {}

    FakeReserveRelayOptions options;
    // Declared before the acceptor, which is built on it and must be destroyed first.
    asio::io_context io;
    ssl::context context{ssl::context::tls_server};
    tcp::acceptor acceptor{io};
    std::thread thread;

    mutable std::mutex mutex;
    std::condition_variable changed;
    // Sessions ready for nextSession(), guarded by the mutex.
    std::deque<std::shared_ptr<FakeReserveRelaySession::Impl>> admitted;
    // Keeps every upgraded session until the relay is destroyed, so the destructor can end those
    // still running.
    std::vector<std::shared_ptr<FakeReserveRelaySession::Impl>> all;  // io thread only
    std::vector<std::shared_ptr<ssl::stream<tcp::socket>>> held;      // stalled opens, io thread only
    std::size_t upgrades = 0;

    // Each connection gets its own coroutine, so a slow handshake does not delay the next client.
    // An accept error, such as the one from closing the acceptor, ends the loop.
    asio::awaitable<void> accept() {
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
            if (ec) co_return;
            asio::co_spawn(io, serve(std::move(socket)), asio::detached);
        }
    }

    asio::awaitable<void> serve(tcp::socket socket) {
        auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context);
        boost::system::error_code ec;
        co_await stream->async_handshake(ssl::stream_base::server, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        co_await http::async_read(*stream, buffer, request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        {
            std::lock_guard lock(mutex);
            // Counted once the request is read and before any decision, so stalled and refused
            // requests count too.
            ++upgrades;
        }
        if (options.open == FakeReserveRelayOptions::Open::stall) {
            // Returning without keeping the stream would destroy it and close the socket, and the
            // client would see a disconnect instead of silence.
            held.push_back(stream);
            co_return;
        }
        std::vector<std::string> authorization;
        for (const auto& field : request.base()) {
            if (beast::iequals(field.name_string(), "authorization")) authorization.emplace_back(field.value());
        }
        // Exactly one header with an exact value passes: for ticket "abc", "Bearer abc" is
        // admitted, while "bearer abc" or two headers are refused.
        const bool admitted = options.open == FakeReserveRelayOptions::Open::admit && authorization.size() == 1 &&
                              authorization[0] == "Bearer " + options.ticket;
        if (!admitted || !websocket::is_upgrade(request)) {
            // A good ticket on a request that is no WebSocket upgrade gets 400; any other refusal
            // gets 403. The 11 is Beast's notation for HTTP/1.1.
            http::response<http::string_body> refusal{admitted ? http::status::bad_request : http::status::forbidden,
                                                      11};
            refusal.body() = R"({"error":"ticket"})";
            refusal.prepare_payload();
            co_await http::async_write(*stream, refusal, asio::redirect_error(use_awaitable, ec));
            boost::system::error_code ignored;
            stream->lowest_layer().close(ignored);
            co_return;
        }

        auto session = std::make_shared<FakeReserveRelaySession::Impl>(std::move(*stream));
        session->authorization = authorization;
        // Incoming messages are limited to 1048576 bytes; a larger one fails the read and ends the
        // session.
        session->ws.read_message_max(1 << 20);
        // Each outgoing message is sent as a single frame, whatever its size.
        session->ws.auto_fragment(false);
        session->ws.binary(true);
        // The request was already read as plain HTTP above, so it is passed in rather than read
        // from the stream again.
        co_await session->ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        all.push_back(session);
        session->hasTarget = options.targetPort != 0;
        if (options.targetPort != 0) {
            co_await session->target.async_connect(
                tcp::endpoint(asio::ip::make_address(options.targetAddress), options.targetPort),
                asio::redirect_error(use_awaitable, ec));
            if (ec) {
                // The client is already upgraded here, so it sees its connection drop without a
                // close frame, and nextSession() never returns this session.
                session->end();
                co_return;
            }
            session->target.set_option(tcp::no_delay(true));
            asio::co_spawn(io, session->fromTarget(), asio::detached);
        }
        asio::co_spawn(io, session->writer(), asio::detached);
        asio::co_spawn(io, session->fromClient(), asio::detached);
        {
            std::lock_guard lock(mutex);
            // Needs this->, because the local admitted flag hides the queue.
            this->admitted.push_back(session);
        }
        changed.notify_all();
    }
};

FakeReserveRelay::FakeReserveRelay(FakeReserveRelayOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    impl.context.use_certificate_chain(asio::buffer(impl.options.identity.chainPem));
    impl.context.use_private_key(asio::buffer(impl.options.identity.privateKeyPem), ssl::context::pem);
    // Port 0 lets the kernel choose a free port, which port() reads back.
    const tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    impl.acceptor.open(endpoint.protocol());
    impl.acceptor.set_option(tcp::acceptor::reuse_address(true));
    impl.acceptor.bind(endpoint);
    impl.acceptor.listen();
    // Spawned before run() starts: the pending accept is the work that keeps run() from returning
    // at once.
    asio::co_spawn(impl.io, impl.accept(), asio::detached);
    impl.thread = std::thread([&impl] { impl.io.run(); });
}

FakeReserveRelay::~FakeReserveRelay() {
    Impl& impl = *impl_;
    // Posted because the session and stream lists belong to the io thread. The join below lets the
    // captured reference stay valid until the handler is done.
    asio::post(impl.io, [&impl] {
        boost::system::error_code ignored;
        impl.acceptor.close(ignored);
        for (auto& session : impl.all) session->end();
        for (auto& stream : impl.held) stream->lowest_layer().close(ignored);
        impl.io.stop();
    });
    impl.thread.join();
}

std::uint16_t FakeReserveRelay::port() const { return impl_->acceptor.local_endpoint().port(); }

// The path is for the client's benefit; serve() does not look at it.
Url FakeReserveRelay::url() const { return *Url::parse("wss://127.0.0.1:" + std::to_string(port()) + "/v1/reserve"); }

// Hands out each admitted session once, oldest first, including those admitted before the call.
std::shared_ptr<FakeReserveRelaySession> FakeReserveRelay::nextSession(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->admitted.empty(); })) {
        throw std::runtime_error("fake reserve relay: no session");
    }
    auto session = impl_->admitted.front();
    impl_->admitted.pop_front();
    return std::make_shared<FakeReserveRelaySession>(session);
}

std::size_t FakeReserveRelay::upgradeRequests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->upgrades;
}

}  // namespace qm::test
