/*
 * Runs one WebSocket connection over TLS, from name lookup to close, and reports results through
 * completions. open checks the URL and headers, sets up TLS and starts the runOpening coroutine,
 * whose outcome goes through opened; after that send and receive each allow one operation at a
 * time. The steps share phase, which moves only forward, so a client serves one connection.
 * Handlers test phase when they resume, because cancel, close or the timer may have ended the
 * session meanwhile. Nothing here locks: stream handlers and timers run on the serial queue, and
 * callers must keep to it too.
 */
#include "platform/net/wss_client.hpp"

#include <openssl/ssl.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "platform/net/net_error.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

// Decides whether open sends SNI, which carries DNS names and not addresses.
bool isAddressLiteral(const std::string& name) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

// A CR or LF inside a value would end the header line early and let the rest pass as another
// header. The cast matters where char is signed: a byte such as 0xC3 would be negative and count
// as below 0x20. Tabs are refused as well.
bool safeHeaderText(const std::string& text) {
    return std::none_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte == 0x7F;
    });
}

// The WebSocket layer's own failures, then the shared network mapping; a
// failure that mapping cannot name ends the session like a lost connection.
Error webSocketError(const boost::system::error_code& ec, const std::string& what) {
    const std::string text = what + ": " + ec.message();
    if (ec == websocket::error::message_too_big || ec == beast::http::error::body_limit) {
        return netError(NetCode::dataLengthExceedsMaximum, text);
    }
    if (ec == websocket::error::upgrade_declined) return netError(NetCode::badServerResponse, text);
    if (ec == beast::error::timeout) return netError(NetCode::networkConnectionLost, text);
    Error mapped = networkError(ec, what);
    if (mapped.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::unknown))) {
        return netError(NetCode::networkConnectionLost, text);
    }
    return mapped;
}

}  // namespace

struct WssClient::Impl {
    Impl(SerialQueue queue, WssClientParameters parameters)
        : queue(std::move(queue)), parameters(std::move(parameters)), context(ssl::context::tls_client) {}

    SerialQueue queue;
    WssClientParameters parameters;
    ssl::context context;
    // Empty until open has accepted the URL and headers, hence the null tests in closeSocket and
    // remoteAddress.
    std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> ws;

    // Nothing sets this back to an earlier value. Code that ends the session sets ended before it
    // closes the socket, so the handlers aborted by that can tell a local end from a network
    // fault.
    enum class Phase { idle, opening, open, ended } phase = Phase::idle;
    OpenCompletion openCompletion;
    Cancelable openTimer;
    bool timedOut = false;

    bool sending = false;
    // async_write only refers to these bytes, so they must stay untouched until its handler runs.
    Bytes outgoing;
    SendCompletion sendCompletion;
    // A close code waiting for the write under way. While it is set phase is still open, but send
    // refuses new messages.
    std::optional<std::uint16_t> pendingClose;

    bool receiving = false;
    beast::flat_buffer incoming;
    ReceiveCompletion receiveCompletion;
    static constexpr std::size_t readPartSize = 16384;
    // Set only when the server's close ends a receive; it stays empty if a local close or cancel
    // comes first.
    std::optional<std::uint16_t> peerCloseCode;

    // Every end of the opening except cancel comes through here. The completion is moved out and
    // phase settled before the call, so it runs at most once and finds the client in its new
    // state.
    void opened(const std::optional<Error>& error) {
        openTimer.cancel();
        auto completion = std::move(openCompletion);
        openCompletion = nullptr;
        if (phase == Phase::opening) phase = error ? Phase::ended : Phase::open;
        if (error) closeSocket();
        if (completion) completion(error);
    }

    // Drops the TCP connection without a close frame or TLS shutdown; operations under way then
    // finish with an error. Repeating it does no harm, as the error is ignored.
    void closeSocket() {
        boost::system::error_code ignored;
        if (ws) beast::get_lowest_layer(*ws).close(ignored);
    }

    void readPart(const std::shared_ptr<WssClient>& self);

    // Resolve, connect, TLS and the upgrade, on the queue. Takes the client
    // by value: a coroutine frame keeps its parameters, not the captures of
    // the lambda that made it. Closing the socket ends the step under way; a
    // lookup runs to its end and is then ignored.
    static asio::awaitable<void> runOpening(std::shared_ptr<WssClient> self);

    // Callers set phase to ended first, which stops new sends and receives while the close frame
    // goes out.
    void startClose(const std::shared_ptr<WssClient>& self, std::uint16_t code) {
        websocket::close_reason reason(code);
        ws->async_close(reason, [self](const boost::system::error_code&) { self->impl_->closeSocket(); });
        // A server that never answers the close frame does not keep the socket.
        // Held weakly: the close under way keeps the client alive until then.
        queue.postAfter(2, [weak = std::weak_ptr<WssClient>(self)] {
            if (auto client = weak.lock()) client->impl_->closeSocket();
        });
    }
};

asio::awaitable<void> WssClient::Impl::runOpening(std::shared_ptr<WssClient> self) {
    Impl& impl = *self->impl_;
    const Url& url = impl.parameters.url;
    const std::string host = url.host();
    const std::string port = std::to_string(url.port().value_or(443));
    // Path /feed with query a=1 gives /feed?a=1. An empty path becomes /, since a request target
    // cannot be empty.
    std::string target = url.encodedPath();
    if (target.empty()) target = "/";
    if (auto query = url.encodedQuery()) target += "?" + *query;
    // Names the step under way, so that the error text can say which one failed.
    std::string stage = "resolve";
    try {
        tcp::resolver resolver(impl.queue.executor());
        auto results = co_await resolver.async_resolve(host, port, asio::use_awaitable);
        // The wait may end after cancel or the timer has finished the opening, even with success.
        // The completion has run by then, so the coroutine just returns; the same test follows
        // each later wait.
        if (impl.phase != Impl::Phase::opening) co_return;
        stage = "connect";
        co_await asio::async_connect(beast::get_lowest_layer(*impl.ws), results, asio::use_awaitable);
        if (impl.phase != Impl::Phase::opening) co_return;
        // Needs the socket that the connect opened. Small frames then go out at once and do not
        // wait for earlier data to be acknowledged.
        beast::get_lowest_layer(*impl.ws).set_option(tcp::no_delay(true));
        stage = "TLS handshake";
        co_await impl.ws->next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);
        if (impl.phase != Impl::Phase::opening) co_return;
        stage = "WebSocket upgrade";
        // Has to be set before async_handshake, which applies the decorator to the upgrade
        // request. set replaces a field, so for a repeated name the last value wins.
        impl.ws->set_option(websocket::stream_base::decorator(
            [headers = impl.parameters.headers](websocket::request_type& request) {
                for (const auto& [name, value] : headers) request.set(name, value);
            }));
        websocket::response_type response;
        // The port appears only when the URL gives one: host:8443 for an explicit 8443, the plain
        // host when 443 is the default.
        const std::string hostHeader = url.port() ? host + ":" + port : host;
        co_await impl.ws->async_handshake(response, hostHeader, target, asio::use_awaitable);
        if (impl.phase != Impl::Phase::opening) co_return;
        // Beast marks outgoing messages as text unless told otherwise.
        impl.ws->binary(true);
        impl.opened(std::nullopt);
    } catch (const boost::system::system_error& e) {
        if (impl.phase != Impl::Phase::opening) co_return;
        // A refused certificate surfaces as a general TLS error. The stored decision tells it
        // apart and brings the reason; with no decision, or a trusted one, the error code is
        // mapped instead.
        const auto decision = qm::trustDecision(impl.ws->next_layer().native_handle());
        if (decision && !decision->trusted) {
            impl.opened(netError(NetCode::serverCertificateUntrusted, "server certificate refused: " + decision->reason));
        } else {
            impl.opened(webSocketError(e.code(), stage));
        }
    }
}

WssClient::WssClient(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Cannot run during the opening, as the coroutine holds a reference. It matters for a client
// dropped while idle or open; once phase is ended, the socket is already closed or being closed.
WssClient::~WssClient() {
    if (impl_->phase != Impl::Phase::ended) {
        impl_->phase = Impl::Phase::ended;
        impl_->openTimer.cancel();
        impl_->closeSocket();
    }
}

// Shared ownership is required, since open, send, receive and close call shared_from_this.
std::shared_ptr<WssClient> WssClient::create(SerialQueue queue, WssClientParameters parameters) {
    return std::shared_ptr<WssClient>(new WssClient(std::make_shared<Impl>(std::move(queue), std::move(parameters))));
}

std::optional<std::uint16_t> WssClient::closeCode() const { return impl_->peerCloseCode; }

std::optional<std::string> WssClient::remoteAddress() const {
    if (!impl_->ws) return std::nullopt;
    boost::system::error_code ec;
    const auto peer = beast::get_lowest_layer(*impl_->ws).remote_endpoint(ec);
    if (ec) return std::nullopt;
    return peer.address().to_string();
}

// Only the first call does anything; a later one returns without calling its completion. A bad URL
// or header is reported through the completion before open returns.
void WssClient::open(OpenCompletion completion) {
    Impl& impl = *impl_;
    if (impl.phase != Impl::Phase::idle) return;
    impl.phase = Impl::Phase::opening;
    impl.openCompletion = std::move(completion);

    const Url& url = impl.parameters.url;
    if (url.scheme() != "wss" || !url.hasHost() || url.hasUserInfo()) {
        impl.opened(netError(NetCode::unsupportedURL, "not a wss URL"));
        return;
    }
    for (const auto& [name, value] : impl.parameters.headers) {
        if (!safeHeaderText(name) || !safeHeaderText(value)) {
            impl.opened(netError(NetCode::badURL, "a header holds a control character"));
            return;
        }
    }

    // The context must be finished before the stream is made below, because a new SSL object
    // copies these settings from it.
    SSL_CTX* context = impl.context.native_handle();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // An ALPN entry starts with its length: one byte of value 8 and the eight characters of
    // http/1.1 make 9. The upgrade sent later is an HTTP/1.1 request, so no other protocol is
    // offered.
    SSL_CTX_set_alpn_protos(context, reinterpret_cast<const unsigned char*>("\x08http/1.1"), 9);
    attachTrust(context, impl.parameters.trust.value_or(TrustPolicy::system(url.host())));
    impl.ws = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(impl.queue.executor(), impl.context);
    if (!isAddressLiteral(url.host())) SSL_set_tlsext_host_name(impl.ws->next_layer().native_handle(), url.host().c_str());
    // The limit is enforced while reading (see readPart), not by the frame
    // parser, so that an oversized message is a plain error of its own.
    impl.ws->read_message_max(0);
    // Each message leaves as a single frame.
    impl.ws->auto_fragment(false);

    auto self = shared_from_this();
    impl.openTimer = impl.queue.postAfter(impl.parameters.openTimeout, [self] {
        Impl& impl = *self->impl_;
        if (impl.phase != Impl::Phase::opening) return;
        impl.timedOut = true;
        impl.opened(netError(NetCode::timedOut, "the WebSocket did not open in time"));
    });

    // The opening holds the client for as long as it runs: a caller may drop
    // its reference the moment open() returns, or after cancel(), while the
    // handshake is still suspended on the client's socket.
    asio::co_spawn(impl.queue.executor(), Impl::runOpening(std::move(self)), asio::detached);
}

// A client that is not open reports through the completion, but a second send during a write
// throws, as there is one outgoing buffer and one completion slot.
void WssClient::send(Bytes message, SendCompletion completion) {
    Impl& impl = *impl_;
    if (impl.phase != Impl::Phase::open || impl.pendingClose) {
        if (completion) completion(impl.phase == Impl::Phase::ended ? cancelledError()
                                                                     : netError(NetCode::networkConnectionLost, "send: not open"));
        return;
    }
    if (impl.sending) throw std::logic_error("WssClient: one send at a time");
    impl.sending = true;
    impl.outgoing = std::move(message);
    impl.sendCompletion = std::move(completion);
    auto self = shared_from_this();
    impl.ws->async_write(asio::buffer(impl.outgoing), [self](const boost::system::error_code& error, std::size_t) {
        Impl& impl = *self->impl_;
        // Cleared before the completion runs, so that the completion may send the next message.
        impl.sending = false;
        auto completion = std::move(impl.sendCompletion);
        impl.sendCompletion = nullptr;
        std::optional<Error> failure;
        if (error) failure = impl.phase == Impl::Phase::ended ? cancelledError() : webSocketError(error, "send");
        // A close asked for during the write starts now, behind the message. After a cancel phase
        // is no longer open, and no close frame is sent.
        if (impl.pendingClose && impl.phase == Impl::Phase::open) {
            impl.phase = Impl::Phase::ended;
            impl.startClose(self, *impl.pendingClose);
        }
        if (completion) completion(failure);
    });
}

void WssClient::receive(ReceiveCompletion completion) {
    Impl& impl = *impl_;
    if (impl.phase != Impl::Phase::open) {
        completion(std::nullopt, impl.phase == Impl::Phase::ended ? cancelledError()
                                                                  : netError(NetCode::networkConnectionLost, "receive: not open"));
        return;
    }
    if (impl.receiving) throw std::logic_error("WssClient: one receive at a time");
    impl.receiving = true;
    impl.receiveCompletion = std::move(completion);
    impl.incoming.clear();
    impl.readPart(shared_from_this());
}

void WssClient::Impl::readPart(const std::shared_ptr<WssClient>& self) {
    // Read in parts, so that a message over the limit is noticed once the
    // limit is passed, whatever its frame header announces, and never held whole.
    ws->async_read_some(incoming, readPartSize, [self](const boost::system::error_code& error, std::size_t) {
        Impl& impl = *self->impl_;
        // The buffer can pass the limit by at most one part. With a limit of 20000, a first part
        // of 16384 bytes reads on; a second full part makes 32768 and the message is refused.
        if (!error && impl.incoming.size() <= impl.parameters.maxMessageSize && !impl.ws->is_message_done()) {
            impl.readPart(self);
            return;
        }
        // Reset before the completion is called, so that it may start the next receive.
        impl.receiving = false;
        auto completion = std::move(impl.receiveCompletion);
        impl.receiveCompletion = nullptr;
        if (!completion) return;
        if (!error && impl.incoming.size() > impl.parameters.maxMessageSize) {
            impl.incoming.clear();
            completion(std::nullopt, netError(NetCode::dataLengthExceedsMaximum, "receive: the message is too large"));
            return;
        }
        if (!error) {
            WssMessage message;
            const auto data = impl.incoming.cdata();
            const auto* begin = static_cast<const std::uint8_t*>(data.data());
            // Copied out because the buffer is reused for the next message.
            message.data.assign(begin, begin + data.size());
            message.text = impl.ws->got_text();
            impl.incoming.clear();
            completion(std::move(message), std::nullopt);
            return;
        }
        // An orderly close by the server gives the completion neither a message nor an error.
        // After a local close phase is ended, and the same error is reported as a cancel.
        if (error == websocket::error::closed && impl.phase == Impl::Phase::open) {
            impl.peerCloseCode = static_cast<std::uint16_t>(impl.ws->reason().code);
            completion(std::nullopt, std::nullopt);
            return;
        }
        completion(std::nullopt, impl.phase == Impl::Phase::ended ? cancelledError() : webSocketError(error, "receive"));
    });
}

// Before the connection is open no close frame can be sent, so this becomes a cancel. With a write
// under way the code is only stored, and the write's handler starts the close. A repeated call
// changes nothing.
void WssClient::close(std::uint16_t code) {
    Impl& impl = *impl_;
    if (impl.phase == Impl::Phase::ended || impl.pendingClose) return;
    if (impl.phase != Impl::Phase::open) {
        cancel();
        return;
    }
    if (impl.sending) {
        impl.pendingClose = code;
        return;
    }
    impl.phase = Impl::Phase::ended;
    impl.startClose(shared_from_this(), code);
}

void WssClient::cancel() {
    Impl& impl = *impl_;
    if (impl.phase == Impl::Phase::ended) return;
    const bool opening = impl.phase == Impl::Phase::opening;
    impl.phase = Impl::Phase::ended;
    impl.openTimer.cancel();
    impl.closeSocket();
    // runOpening returns silently once phase has changed, so the opening has to be reported here.
    // A send or receive under way reports the cancel from its own handler, when the closed socket
    // aborts it.
    if (opening) {
        auto completion = std::move(impl.openCompletion);
        impl.openCompletion = nullptr;
        if (completion) completion(cancelledError());
    }
}

}  // namespace qm
