/*
 * Runs HTTPS listeners on one background thread that answer from a table of scripted replies,
 * including replies that stall, drop the connection, never end or are not HTTP. Each accepted
 * connection becomes a coroutine that reads a request, records it, looks up its handler and then
 * plays out the reply the handler returned. Test threads change routes and read the records
 * through one mutex, which is not held while handlers, observers or gate callbacks run. A route
 * can be set before or after listening, since the lookup is made anew for each request. Destroying
 * the plane stops the thread and abandons the connections still waiting.
 */
#include "devservice/peers/fake_control_plane.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

CertificateOptions leafOptions(std::vector<std::string> ips, std::vector<std::string> dns) {
    CertificateOptions options;
    options.commonName = "fake control plane";
    options.ipAddresses = std::move(ips);
    options.dnsNames = std::move(dns);
    return options;
}

// Compares ASCII text without regard to case. The sizes are checked first because std::equal with
// three iterators would read past the end of a shorter `b`; the casts are needed because tolower
// is undefined for negative char values.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

}  // namespace

ServerIdentity ServerIdentity::selfSigned(std::vector<std::string> ipAddresses, std::vector<std::string> dnsNames) {
    return of(makeSelfSigned(leafOptions(std::move(ipAddresses), std::move(dnsNames))));
}

// The authority's certificate goes after the leaf, as the TLS chain order demands. `der` stays the
// leaf's alone, whether or not the authority is sent.
ServerIdentity ServerIdentity::under(const TestCertificate& authority, std::vector<std::string> ipAddresses,
                                     std::vector<std::string> dnsNames, bool sendAuthority) {
    ServerIdentity identity = of(makeSigned(leafOptions(std::move(ipAddresses), std::move(dnsNames)), authority));
    if (sendAuthority) identity.chainPem += authority.certificatePem;
    return identity;
}

ServerIdentity ServerIdentity::of(const TestCertificate& leaf) {
    return ServerIdentity{leaf.certificatePem, leaf.privateKeyPem, leaf.der};
}

// Opens the gate for good and resumes the waiters in their order of arrival. The callbacks are
// swapped out and run after the lock is released, so one that calls back into this gate does not
// deadlock. A second call finds the list empty and resumes nobody.
void Gate::open() {
    std::vector<std::function<void()>> waiting;
    {
        std::lock_guard lock(mutex_);
        open_ = true;
        waiting.swap(waiting_);
    }
    for (auto& resume : waiting) resume();
}

bool Gate::isOpen() const {
    std::lock_guard lock(mutex_);
    return open_;
}

// Runs `resume` once: on the caller's thread when the gate is already open, otherwise later on the
// thread that calls open(). The check and the push share one lock, so an open() that comes in
// between cannot leave a callback waiting.
void Gate::whenOpen(std::function<void()> resume) {
    {
        std::lock_guard lock(mutex_);
        if (!open_) {
            waiting_.push_back(std::move(resume));
            return;
        }
    }
    resume();
}

FakeReply FakeReply::json(std::string body, int status) {
    FakeReply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = std::move(body);
    return reply;
}

// Gives a body of exactly `bytes` bytes: 5 yields two quotes and three blanks. Sizes 0 and 1 have
// no room for the quotes, so those bodies are empty or one blank and do not parse as JSON.
FakeReply FakeReply::ofSize(std::size_t bytes, int status) {
    // "" is the smallest JSON text; blanks after it keep it JSON.
    std::string body = bytes >= 2 ? "\"\"" : std::string(bytes, ' ');
    body.resize(bytes, ' ');
    return json(std::move(body), status);
}

FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply reply = json(R"({"moved":true})", status);
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

FakeReply FakeReply::stall() {
    FakeReply reply;
    reply.action = Action::stall;
    return reply;
}

// With a length the head declares it, but the body does not stop there; without one the body is
// chunked and its last chunk never comes. Either way sending goes on until a write fails.
FakeReply FakeReply::endless(std::optional<std::size_t> length) {
    FakeReply reply;
    reply.action = Action::endless;
    reply.declaredLength = length;
    return reply;
}

// Changes this reply and returns it for chaining. The pieces apply only to a plain answer with a
// declared length: a chunked reply ignores them, and so do the other actions. Zero `bytes` turns
// them off.
FakeReply& FakeReply::slowly(std::size_t bytes, double seconds) {
    pieceBytes = bytes;
    pieceDelaySeconds = seconds;
    return *this;
}

// The head announces the full body, but only the first `sentBytes` bytes follow. With a body of
// 100 and `sentBytes` of 40, the client is left waiting for 60 more; a larger value than the body
// is cut to its size.
FakeReply FakeReply::stallInBody(std::string body, std::size_t sentBytes) {
    FakeReply reply = json(std::move(body));
    reply.action = Action::stallInBody;
    reply.stallAfterBodyBytes = sentBytes;
    return reply;
}

FakeReply FakeReply::closeWithoutAnswer() {
    FakeReply reply;
    reply.action = Action::closeWithoutAnswer;
    return reply;
}

FakeReply FakeReply::notHTTP() {
    FakeReply reply;
    reply.action = Action::notHTTP;
    return reply;
}

FakeReply FakeReply::unrouted() { return json(R"({"error":"not found"})", 404); }

// `start` is written raw, so it must carry its own status line and whatever headers are wanted.
// `totalBytes` counts the filler alone and is rounded up to whole blocks; an empty filler sends
// only `start`.
FakeReply FakeReply::endlessFraming(std::string start, std::string filler, std::size_t totalBytes) {
    FakeReply reply;
    reply.action = Action::endlessFraming;
    reply.body = std::move(start);
    reply.filler = std::move(filler);
    reply.endlessBytes = totalBytes;
    return reply;
}

// The gate is shared, not copied: a reply used for several requests holds them all on the same
// gate, and once that is open later requests pass at once.
FakeReply& FakeReply::after(std::shared_ptr<Gate> opened) {
    gate = std::move(opened);
    return *this;
}

// Without a query find gives npos, and substr then returns the whole target. Routes are looked up
// by this value, so they must be registered without a query.
std::string ReceivedRequest::path() const { return target.substr(0, target.find('?')); }

// Header names match in any case, as HTTP requires. When a field is repeated, the first one
// received is returned.
std::optional<std::string> ReceivedRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (sameText(key, name)) return value;
    }
    return std::nullopt;
}

// Also the key of the routes set for one listener, so it must not change once such a route exists.
std::string FakeControlPlane::Listener::authority() const { return address_ + ":" + std::to_string(port_); }

std::string FakeControlPlane::Listener::url(std::string_view path) const {
    return "https://" + authority() + std::string(path);
}

// State shared by the test threads and the server thread. The mutex guards the server list, both
// route tables, the received requests, the recording flag, the observer and the counters. Sockets,
// timers and the running acceptors belong to the io thread alone.
struct FakeControlPlane::Impl {
    struct Server {
        Listener listener;
        ssl::context context{ssl::context::tls_server};
        std::optional<tcp::acceptor> acceptor;
        std::size_t accepted = 0;       // under mutex
        std::size_t bodyBytesSent = 0;  // under mutex
    };

    mutable std::mutex mutex;
    std::vector<std::unique_ptr<Server>> servers;
    // Routes keyed by (listener authority or "", path).
    std::map<std::pair<std::string, std::string>, Handler> routes;
    // Routes under a prefix, keyed by the prefix.
    std::map<std::string, Handler> prefixRoutes;
    std::vector<ReceivedRequest> received;
    bool recording = true;
    Observer observer;

    asio::io_context io;
    // Keeps run() from returning while there is nothing to do, as before the first listener
    // exists.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work{io.get_executor()};
    // Declared last, so that the io context and everything its work may touch exist before the
    // thread starts.
    std::thread thread{[this] { io.run(); }};

    // Stops without waiting for connections: a stalled or endless reply would never finish by
    // itself. After the join nothing else uses the io context, so the rest needs no lock. It must
    // not run on the io thread, which cannot join itself.
    ~Impl() {
        work.reset();
        io.stop();
        thread.join();
        // `io` is declared after `servers` and so is destroyed first, while an acceptor needs its
        // context alive to close. The servers themselves stay until later, because the coroutines
        // destroyed along with `io` still refer to them.
        for (auto& server : servers) server->acceptor.reset();
    }

    // An exact route for the listener wins over an exact route for everyone, and both win over a
    // prefix. The handler is returned as a copy so that it runs without the lock and may itself
    // add routes or read the requests.
    Handler find(const std::string& authority, const std::string& path) const {
        std::lock_guard lock(mutex);
        if (auto it = routes.find({authority, path}); it != routes.end()) return it->second;
        if (auto it = routes.find({"", path}); it != routes.end()) return it->second;
        // The map is ordered, so the longest matching prefix comes last.
        for (auto it = prefixRoutes.rbegin(); it != prefixRoutes.rend(); ++it) {
            if (path.starts_with(it->first)) return it->second;
        }
        return nullptr;
    }

    // Takes one connection and arms itself for the next; an error ends the loop for this listener.
    // Each connection gets its own coroutine, so a stalled one does not hold up the others.
    void accept(Server* server) {
        server->acceptor->async_accept([this, server](error_code ec, tcp::socket socket) {
            if (ec) return;
            {
                std::lock_guard lock(mutex);
                // Counted before the TLS handshake, so connections whose handshake fails are
                // included.
                ++server->accepted;
            }
            asio::co_spawn(io, serve(this, server, std::move(socket)), asio::detached);
            accept(server);
        });
    }

    // Waits on the server's thread until `gate` opens.
    static asio::awaitable<void> waitFor(asio::io_context& io, std::shared_ptr<Gate> gate) {
        // The timer never expires by itself; cancelling it is the wake-up signal. The gate holds
        // it only weakly, so a gate opened after the connection is gone does nothing.
        auto timer = std::make_shared<asio::steady_timer>(io, asio::steady_timer::time_point::max());
        std::weak_ptr<asio::steady_timer> weak = timer;
        // The gate may open on a test's thread, and a timer is not safe to share, so the cancel is
        // posted to the io thread. Posting also covers a gate that is already open: the cancel
        // runs only after this coroutine has suspended in async_wait, and so is not lost.
        gate->whenOpen([weak] {
            if (auto timer = weak.lock()) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
        });
        error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // Suspends the coroutine until the plane is destroyed. The socket stays open meanwhile, so the
    // client sees silence and not a closed connection.
    static asio::awaitable<void> parkForever(asio::io_context& io) {
        asio::steady_timer timer(io, asio::steady_timer::time_point::max());
        error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }

    // Serves one connection, request after request, until an error, a client that does not keep
    // the connection alive, or an action that ends it. Each co_return destroys the stream and
    // thereby closes the socket.
    static asio::awaitable<void> serve(Impl* self, Server* server, tcp::socket socket) {
        ssl::stream<tcp::socket> stream(std::move(socket), server->context);
        error_code ec;
        co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        // Lives outside the loop because one read may take in bytes of the following request,
        // which the next turn must find here.
        boost::beast::flat_buffer buffer;
        const std::string authority = server->listener.authority();
        for (;;) {
            // A parser reads a single message, so each request needs a new one. A body over 16 MiB
            // makes the read fail and ends the connection before any handler sees the request.
            http::request_parser<http::string_body> parser;
            parser.body_limit(16 * 1024 * 1024);
            co_await http::async_read(stream, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
            if (ec) co_return;
            const auto& message = parser.get();
            ReceivedRequest request;
            request.listener = authority;
            request.method = std::string(message.method_string());
            request.target = std::string(message.target());
            for (const auto& field : message) {
                request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            request.body = message.body();
            request.at = std::chrono::steady_clock::now();
            Observer observer;
            {
                std::lock_guard lock(self->mutex);
                // Recorded before the handler runs and before any gate or delay, so a test can see
                // that a request has arrived while its answer is still held.
                if (self->recording) self->received.push_back(request);
                observer = self->observer;
            }

            Handler handler = self->find(authority, request.path());
            // The handler runs on the only io thread: if it blocks, every listener stops. Waiting
            // belongs in the reply's gate or delay, which suspend just this connection.
            FakeReply reply = handler ? handler(request) : FakeReply::unrouted();
            if (observer) observer(request, reply);
            // The gate comes first, so the delay counts from its opening and not from the
            // request's arrival.
            if (reply.gate) co_await waitFor(self->io, reply.gate);
            if (reply.delaySeconds > 0) {
                asio::steady_timer timer(self->io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                       std::chrono::duration<double>(reply.delaySeconds)));
                co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            }

            switch (reply.action) {
                case FakeReply::Action::stall:
                    co_await parkForever(self->io);
                    co_return;
                case FakeReply::Action::closeWithoutAnswer:
                    // Closes the TCP socket with no TLS close message, so the client sees the
                    // connection break off.
                    stream.lowest_layer().close(ec);
                    co_return;
                case FakeReply::Action::notHTTP: {
                    static const std::string junk = "this is not an HTTP answer\r\n\r\n";
                    co_await asio::async_write(stream, asio::buffer(junk), asio::redirect_error(asio::use_awaitable, ec));
                    // Here TLS is shut down properly, so the client's error comes from the junk
                    // text and not from a cut connection.
                    co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
                    co_return;
                }
                case FakeReply::Action::endless: {
                    std::string head = "HTTP/1.1 200 OK\r\n";
                    head += reply.declaredLength ? "Content-Length: " + std::to_string(*reply.declaredLength) + "\r\n"
                                                 : std::string("Transfer-Encoding: chunked\r\n");
                    head += "\r\n";
                    co_await asio::async_write(stream, asio::buffer(head), asio::redirect_error(asio::use_awaitable, ec));
                    static const std::string block(64 * 1024, ' ');
                    // One piece is either a bare block or a whole chunk. The chunk size is in
                    // hexadecimal: 64 * 1024 is 65536, so the piece starts with "10000" and a line
                    // break.
                    std::string piece = reply.declaredLength ? block : ([] {
                        char size[32];
                        std::snprintf(size, sizeof size, "%zx\r\n", block.size());
                        return std::string(size) + block + "\r\n";
                    })();
                    while (!ec) {
                        co_await asio::async_write(stream, asio::buffer(piece), asio::redirect_error(asio::use_awaitable, ec));
                        if (!ec) {
                            std::lock_guard lock(self->mutex);
                            // Counts the block without its chunk framing, and only once the write
                            // has completed. A client that stops reading holds the write back, so
                            // the counter stops too.
                            server->bodyBytesSent += block.size();
                        }
                    }
                    co_return;
                }
                case FakeReply::Action::endlessFraming: {
                    co_await asio::async_write(stream, asio::buffer(reply.body), asio::redirect_error(asio::use_awaitable, ec));
                    // Whole copies of the filler make up a block of at least 64 KiB. A filler of
                    // 10 bytes gives 65540 bytes; with `endlessBytes` of 100000 two blocks go out,
                    // 131080 bytes in all.
                    std::string block;
                    while (!reply.filler.empty() && block.size() < 64 * 1024) block += reply.filler;
                    for (std::size_t sent = 0; !ec && !block.empty() && sent < reply.endlessBytes; sent += block.size()) {
                        co_await asio::async_write(stream, asio::buffer(block), asio::redirect_error(asio::use_awaitable, ec));
                    }
                    stream.lowest_layer().close(ec);
                    co_return;
                }
                case FakeReply::Action::answer:
                case FakeReply::Action::stallInBody:
                    break;
            }

            http::response<http::string_body> response;
            response.version(11);
            response.result(static_cast<unsigned>(reply.status));
            // insert keeps fields of the same name side by side, so a reply can carry a header
            // twice; set would leave only the last.
            for (const auto& [name, value] : reply.headers) response.insert(name, value);
            response.body() = reply.body;
            if (reply.chunked) {
                response.chunked(true);
            } else {
                // Sets Content-Length from the body, so the body must be in place before this
                // call. A chunked reply must not declare a length.
                response.prepare_payload();
            }
            if (reply.action == FakeReply::Action::stallInBody) {
                http::response_serializer<http::string_body> head(response);
                // Only the head is written through the serializer; the body bytes then go to the
                // stream by hand, so that sending can stop midway.
                co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
                const std::size_t sent = std::min(reply.stallAfterBodyBytes, reply.body.size());
                if (!ec && sent > 0) {
                    co_await asio::async_write(stream, asio::buffer(reply.body.data(), sent),
                                               asio::redirect_error(asio::use_awaitable, ec));
                }
                co_await parkForever(self->io);
                co_return;
            }
            // Pieces are written raw, without chunk framing, which is why chunked replies take the
            // ordinary path below.
            if (reply.pieceBytes > 0 && !reply.chunked) {
                http::response_serializer<http::string_body> head(response);
                co_await http::async_write_header(stream, head, asio::redirect_error(asio::use_awaitable, ec));
                // A pause precedes every piece, the first included. A body of 10 with pieces of 4
                // goes out as 4, 4 and 2 after three pauses; an empty body sends the head alone.
                for (std::size_t sent = 0; !ec && sent < reply.body.size(); sent += reply.pieceBytes) {
                    asio::steady_timer pause(self->io, std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                           std::chrono::duration<double>(reply.pieceDelaySeconds)));
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
                    const std::size_t n = std::min(reply.pieceBytes, reply.body.size() - sent);
                    co_await asio::async_write(stream, asio::buffer(reply.body.data() + sent, n),
                                               asio::redirect_error(asio::use_awaitable, ec));
                    if (!ec) {
                        std::lock_guard lock(self->mutex);
                        // Updated after each piece, so a test can see how far the body had got
                        // when the client gave up.
                        server->bodyBytesSent += n;
                    }
                }
                if (ec || !message.keep_alive()) co_return;
                continue;
            }
            co_await http::async_write(stream, response, asio::redirect_error(asio::use_awaitable, ec));
            if (!ec) {
                std::lock_guard lock(self->mutex);
                server->bodyBytesSent += reply.body.size();
            }
            if (ec || !message.keep_alive()) co_return;
        }
    }
};

FakeControlPlane::FakeControlPlane() : impl_(std::make_unique<Impl>()) {}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
FakeControlPlane::~FakeControlPlane() = default;

// Throws when the certificate, the address or the port cannot be used; the server is then not
// added. Clients may connect as soon as this returns, for the socket is already listening and the
// system queues them until the first accept.
FakeControlPlane::Listener& FakeControlPlane::listen(const std::string& address, ServerIdentity identity,
                                                     ListenOptions options) {
    auto server = std::make_unique<Impl::Server>();
    server->context.use_certificate_chain(asio::buffer(identity.chainPem));
    server->context.use_private_key(asio::buffer(identity.privateKeyPem), ssl::context::pem);
    if (options.requestClientCertificate) {
        // verify_peer without the flag that demands a certificate only asks for one, so clients
        // without any still connect. The callback accepts whatever is presented.
        server->context.set_verify_mode(ssl::verify_peer);
        server->context.set_verify_callback([](bool, ssl::verify_context&) { return true; });
    }
    server->acceptor.emplace(impl_->io);
    // The acceptor is opened for IPv4, so `address` must be an IPv4 address.
    server->acceptor->open(tcp::v4());
    server->acceptor->bind({asio::ip::make_address(address), options.port});
    server->acceptor->listen();
    server->listener.address_ = address;
    // Read back from the socket because port 0 lets the system choose a free one.
    server->listener.port_ = server->acceptor->local_endpoint().port();
    server->listener.identity_ = std::move(identity);
    // The server lives on the heap, so this pointer and the returned reference stay valid when the
    // list grows; they end with the plane.
    Impl::Server* raw = server.get();
    {
        std::lock_guard lock(impl_->mutex);
        impl_->servers.push_back(std::move(server));
    }
    // Accepting starts on the io thread, so that the acceptor is not used from two threads. The
    // listener's address and port are already set by then, as each connection reads them.
    asio::post(impl_->io, [impl = impl_.get(), raw] { impl->accept(raw); });
    return raw->listener;
}

void FakeControlPlane::route(const std::string& path, FakeReply reply) {
    route(path, [reply](const ReceivedRequest&) { return reply; });
}

// Replaces any earlier handler for the path. Connections already open follow the change from their
// next request on.
void FakeControlPlane::route(const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{"", path}] = std::move(handler);
}

void FakeControlPlane::route(const Listener& listener, const std::string& path, FakeReply reply) {
    route(listener, path, [reply](const ReceivedRequest&) { return reply; });
}

void FakeControlPlane::route(const Listener& listener, const std::string& path, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->routes[{listener.authority(), path}] = std::move(handler);
}

// The prefix is compared as plain text, not by path segments: "/v1/cats" also takes "/v1/catsup",
// while "/v1/cats/" does not.
void FakeControlPlane::routeUnder(const std::string& prefix, Handler handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->prefixRoutes[prefix] = std::move(handler);
}

// Turning recording off also drops what was kept so far. Routes, counters and the observer work on
// unchanged.
void FakeControlPlane::recordRequests(bool keep) {
    std::lock_guard lock(impl_->mutex);
    impl_->recording = keep;
    if (!keep) impl_->received.clear();
}

void FakeControlPlane::observe(Observer observer) {
    std::lock_guard lock(impl_->mutex);
    impl_->observer = std::move(observer);
}

std::vector<ReceivedRequest> FakeControlPlane::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->received;
}

// Filters a copy made under the lock, so the matches can be moved out of it without touching the
// record.
std::vector<ReceivedRequest> FakeControlPlane::requests(const std::string& path) const {
    std::vector<ReceivedRequest> out;
    for (auto& request : requests()) {
        if (request.path() == path) out.push_back(std::move(request));
    }
    return out;
}

// Listeners are matched by address, so it takes the very reference that listen returned; any other
// object gives 0. Counted are the body bytes of ordinary, piecewise and endless replies, but not
// those of stallInBody, notHTTP or endlessFraming.
std::size_t FakeControlPlane::bodyBytesSent(const Listener& listener) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& server : impl_->servers) {
        if (&server->listener == &listener) return server->bodyBytesSent;
    }
    return 0;
}

std::size_t FakeControlPlane::connectionsAccepted(const Listener& listener) const {
    std::lock_guard lock(impl_->mutex);
    for (const auto& server : impl_->servers) {
        if (&server->listener == &listener) return server->accepted;
    }
    return 0;
}

}  // namespace qm::test
