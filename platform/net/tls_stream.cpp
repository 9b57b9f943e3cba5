/*
 * Runs a TLS 1.3 client connection as a chain of callbacks on one serial queue. start() prepares
 * the OpenSSL context, then resolves and connects, or takes over a carrier socket; connected()
 * begins the handshake, and handshaken() keeps the trust decision, moves the state to ready and
 * releases the sends queued so far. From then on send() feeds a queue that pumpWrites() and
 * written() drain one write at a time, while receive() and readSome() loop until enough bytes are
 * in. They share the unlocked fields of Impl, so calls belong on the stream's queue; pathLost()
 * posts itself there.
 */
#include "platform/net/tls_stream.hpp"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <deque>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/net_error.hpp"
#include "platform/net/path_monitor.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// Sends queued while a write is under way are joined into one write of at
// most this many bytes (fewer, larger TLS records and system calls).
constexpr std::size_t maxJoinedWrite = 1 << 20;

// Parses only and looks nothing up, so "localhost" gives false. start() uses the answer to keep
// address literals out of SNI.
bool isAddressLiteral(const std::string& name) {
    boost::system::error_code ec;
    asio::ip::make_address(name, ec);
    return !ec;
}

// True when `local` is still assigned to one of the machine's interfaces (or
// when that cannot be told).
bool addressPresent(const asio::ip::address& local) {
    ifaddrs* list = nullptr;
    // A failed listing says nothing about the address; answering false here would report a working
    // connection's path as lost.
    if (::getifaddrs(&list) != 0) return true;
    bool found = false;
    for (const ifaddrs* entry = list; entry != nullptr && !found; entry = entry->ifa_next) {
        // An interface can be listed without any address.
        if (entry->ifa_addr == nullptr) continue;
        if (local.is_v4() && entry->ifa_addr->sa_family == AF_INET) {
            const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
            // Both sides hold the address in network byte order, so the raw bytes can be compared.
            const auto bytes = local.to_v4().to_bytes();
            found = std::memcmp(&address->sin_addr, bytes.data(), bytes.size()) == 0;
        } else if (local.is_v6() && entry->ifa_addr->sa_family == AF_INET6) {
            const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
            // Only the sixteen address bytes count; the scope id is not compared.
            const auto bytes = local.to_v6().to_bytes();
            found = std::memcmp(&address->sin6_addr, bytes.data(), bytes.size()) == 0;
        }
    }
    ::freeifaddrs(list);
    return found;
}

// True unless the system has no route to `remote` (a datagram socket's
// connect looks the route up and sends nothing).
bool routeExists(const tcp::endpoint& remote) {
    const int fd = ::socket(remote.address().is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    const asio::ip::udp::endpoint target(remote.address(), remote.port());
    const int rc = ::connect(fd, target.data(), static_cast<socklen_t>(target.size()));
    // Saved before close(), which may overwrite errno.
    const int error = errno;
    ::close(fd);
    // Only these three errors mean that there is no route or no network. Any other failure leaves
    // the route presumed present, so the path is not reported lost on a doubt.
    return rc == 0 || (error != ENETUNREACH && error != EHOSTUNREACH && error != ENETDOWN);
}

// The completion handler of the stream's reads and writes: it runs on the
// stream's queue, and it tells Asio that it continues work already under way
// on the calling thread (the read loop, the write queue). An operation that
// completes at once is then queued on that same thread instead of waking
// another thread of the runtime for it, as a runtime of one thread would; on
// a busy stream that saves a wake-up per read and per write.
template <class Function>
class ContinuingStep {
public:
    using executor_type = asio::any_io_executor;

    ContinuingStep(executor_type executor, Function function)
        : executor_(std::move(executor)), function_(std::move(function)) {}

    // Asio finds the handler's queue through executor_type and this method, so both names are
    // fixed by Asio.
    executor_type get_executor() const noexcept { return executor_; }

    template <class... Args>
    void operator()(Args&&... args) {
        function_(std::forward<Args>(args)...);
    }

    // Asio finds this by argument-dependent lookup on the handler's type, hence a friend function
    // that takes a pointer.
    friend bool asio_handler_is_continuation(ContinuingStep*) { return true; }

private:
    executor_type executor_;
    Function function_;
};

// Decays the function's type so that the step owns its callable instead of referring to a
// temporary.
template <class Function>
ContinuingStep<std::decay_t<Function>> continuingOn(const asio::any_io_executor& executor, Function&& function) {
    return ContinuingStep<std::decay_t<Function>>(executor, std::forward<Function>(function));
}

}  // namespace

struct TlsStream::Impl {
    // The queue parameter is already moved from when the resolver is built, hence this->queue.
    // That also relies on queue being declared before resolver, as members are built in
    // declaration order.
    Impl(SerialQueue queue, TlsStreamParameters parameters)
        : queue(std::move(queue)),
          parameters(std::move(parameters)),
          context(ssl::context::tls_client),
          resolver(this->queue.executor()) {}

    SerialQueue queue;
    TlsStreamParameters parameters;
    ssl::context context;
    tcp::resolver resolver;
    // Null until start() has run, which cancel() has to allow for.
    std::unique_ptr<ssl::stream<tcp::socket>> stream;

    State state = State::setup;
    StateHandler stateHandler;
    ViabilityHandler viabilityHandler;
    // Copied out of the SSL object when the handshake ends, whether it succeeded or not; empty
    // when no certificate check took place.
    std::optional<TrustDecision> decision;
    std::string protocol;
    // The peer's address, once the TCP connection stands (not over a carrier).
    std::optional<std::string> remote;

    struct Send {
        Bytes bytes;
        SendCompletion completion;
    };
    // Sends not yet handed to a write, oldest first. Those issued before the stream is ready wait
    // here too.
    std::deque<Send> sends;
    // True from async_write until written(). It keeps writes from overlapping, which would mix
    // their bytes on the TLS stream.
    bool writing = false;
    // The bytes of the write under way. Asio only refers to them, so they must stay untouched
    // until written() runs.
    Bytes joined;
    // The completions that belong to the bytes in joined, in the order of their sends.
    std::vector<SendCompletion> writingCompletions;
    // The completions of the write that just ended, while they run; kept
    // with writingCompletions so that neither list allocates per write.
    std::vector<SendCompletion> finishedCompletions;

    // Set only while ready, and only when watchPath asks for it; setState() and cancel() drop it.
    std::shared_ptr<PathMonitor> pathMonitor;
    // Set once and never cleared, so the viability handler hears of a lost path at most once per
    // stream.
    bool pathReported = false;

    bool receiving = false;
    // The one receive under way: kept here rather than in each read's
    // handler, so a busy stream allocates nothing per read.
    ReceiveCompletion receiveCompletion;
    // Grows to the largest maximum asked for and is reused by each receive.
    std::vector<std::uint8_t> readBuffer;
    // Bytes gathered so far for the current receive; the next read goes in behind them.
    std::size_t readFilled = 0;

    // Waiting counts as ended: nothing here retries, so a stream that found no route stays there
    // until it is cancelled.
    bool ended() const { return state == State::failed || state == State::cancelled || state == State::waiting; }

    // The state is stored and the monitor dropped before the handler is called, so a handler that
    // calls back into the stream already meets the new state.
    void setState(State next, const std::optional<Error>& error = std::nullopt) {
        state = next;
        if (next != State::ready && next != State::preparing && pathMonitor) {
            pathMonitor->cancel();
            pathMonitor.reset();
        }
        if (stateHandler) stateHandler(next, error);
    }

    void reportPathLost() {
        if (pathReported || state != State::ready) return;
        pathReported = true;
        if (viabilityHandler) viabilityHandler(false);
    }

    // Runs on each update of the path monitor. A change elsewhere on the machine is harmless: only
    // a vanished local address or a missing route to this peer counts as a loss.
    void checkPath() {
        if (state != State::ready) return;
        boost::system::error_code localError, remoteError;
        const auto local = stream->lowest_layer().local_endpoint(localError);
        const auto remote = stream->lowest_layer().remote_endpoint(remoteError);
        if (localError || remoteError) return;  // the connection itself will report
        if (!addressPresent(local.address()) || !routeExists(remote)) reportPathLost();
    }

    void connected(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error);
    void handshaken(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error);
    void pumpWrites(const std::shared_ptr<TlsStream>& self);
    void written(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error);
    void readSome(const std::shared_ptr<TlsStream>& self, std::size_t minimum, std::size_t maximum);
};

TlsStream::TlsStream(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TlsStream::~TlsStream() = default;

// The constructor is private, so make_shared cannot reach it. The shared_ptr is needed because
// start(), send() and receive() call shared_from_this().
std::shared_ptr<TlsStream> TlsStream::create(SerialQueue queue, TlsStreamParameters parameters) {
    auto impl = std::make_unique<Impl>(std::move(queue), std::move(parameters));
    return std::shared_ptr<TlsStream>(new TlsStream(std::move(impl)));
}

void TlsStream::setStateHandler(StateHandler handler) { impl_->stateHandler = std::move(handler); }

void TlsStream::setViabilityHandler(ViabilityHandler handler) { impl_->viabilityHandler = std::move(handler); }

ByteStream::State TlsStream::state() const noexcept { return impl_->state; }

std::optional<TrustDecision> TlsStream::trustDecision() const { return impl_->decision; }

std::string TlsStream::negotiatedProtocol() const { return impl_->protocol; }

std::optional<std::string> TlsStream::remoteAddress() const { return impl_->remote; }

// Works once: a second call, or a call after cancel(), finds a state other than setup and does
// nothing.
void TlsStream::start() {
    Impl& impl = *impl_;
    if (impl.state != State::setup) return;

    SSL_CTX* context = impl.context.native_handle();
    // Must be set before the stream is made below, because an SSL object copies the context's
    // settings when it is created.
    SSL_CTX_set_min_proto_version(context, TLS1_3_VERSION);
    SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_OFF);
    // One context per connection, with its trust attached before the
    // connection is made from it, so no session is ever resumed unchecked.
    attachTrust(context, impl.parameters.trust);
    impl.stream = std::make_unique<ssl::stream<tcp::socket>>(impl.queue.executor(), impl.context);
    SSL* ssl = impl.stream->native_handle();
    if (impl.parameters.serverName && !impl.parameters.serverName->empty() &&
        !isAddressLiteral(*impl.parameters.serverName)) {
        SSL_set_tlsext_host_name(ssl, impl.parameters.serverName->c_str());
    }
    if (!impl.parameters.applicationProtocols.empty()) {
        // The ALPN wire format puts a length byte before each name: "h2" and "http/1.1" become 2,
        // h2, 8, http/1.1, twelve bytes in all. OpenSSL copies the list, so wire may go out of
        // scope.
        std::vector<unsigned char> wire;
        for (const auto& protocol : impl.parameters.applicationProtocols) {
            wire.push_back(static_cast<unsigned char>(protocol.size()));
            wire.insert(wire.end(), protocol.begin(), protocol.end());
        }
        SSL_set_alpn_protos(ssl, wire.data(), static_cast<unsigned>(wire.size()));
    }

    impl.setState(State::preparing);
    // Each pending operation holds this pointer, so the stream outlives its callers' references
    // until the operation has reported.
    auto self = shared_from_this();
    boost::system::error_code ec;
    if (impl.parameters.carrier) {
        // A local stream socket: asio's TCP socket only reads and writes it.
        const int fd = impl.parameters.carrier->release();
        // On success the stream owns the descriptor; on failure it does not, so it is closed here
        // and the error goes on to connected().
        impl.stream->lowest_layer().assign(tcp::v4(), fd, ec);
        if (ec) ::close(fd);
        // Posted rather than called, so that the handshake step runs from the queue, after start()
        // has returned, as it does for a real connection.
        asio::post(impl.queue.executor(), [self, ec] { self->impl_->connected(self, ec); });
        return;
    }
    const auto address = asio::ip::make_address(impl.parameters.host, ec);
    // A numeric host connects directly and skips the resolver; a parse error only means that the
    // host is a name.
    if (!ec) {
        auto connected = [self](const boost::system::error_code& error) { self->impl_->connected(self, error); };
        impl.stream->lowest_layer().async_connect(tcp::endpoint(address, impl.parameters.port),
                                                  asio::bind_executor(impl.queue.executor(), std::move(connected)));
        return;
    }
    impl.resolver.async_resolve(
        impl.parameters.host, std::to_string(impl.parameters.port),
        asio::bind_executor(impl.queue.executor(),
                            [self](const boost::system::error_code& error, tcp::resolver::results_type results) {
                                Impl& impl = *self->impl_;
                                // cancel() may have come while the lookup ran, and its state must
                                // not be overwritten.
                                if (impl.ended()) return;
                                if (error) {
                                    impl.setState(State::failed, networkError(error, "resolve"));
                                    return;
                                }
                                // Tries the resolved addresses in turn until one accepts; the
                                // error passed on is that of the whole attempt.
                                asio::async_connect(impl.stream->lowest_layer(), results,
                                                    asio::bind_executor(impl.queue.executor(),
                                                                        [self](const boost::system::error_code& e,
                                                                               const tcp::endpoint&) {
                                                                            self->impl_->connected(self, e);
                                                                        }));
                            }));
}

// Reached from all three ways of connecting. It returns early if the stream was cancelled
// meanwhile.
void TlsStream::Impl::connected(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error) {
    Impl& impl = *this;
    if (impl.ended()) return;
    if (error) {
        // A missing route gives waiting and any other failure gives failed; both carry the error
        // to the state handler.
        impl.setState(isUnreachable(error) ? State::waiting : State::failed, networkError(error, "connect"));
        return;
    }
    boost::system::error_code ignored;
    // Small writes go out at once instead of waiting for earlier ones to be acknowledged. The
    // result is ignored, since a carrier's local socket has no such option.
    impl.stream->lowest_layer().set_option(tcp::no_delay(true), ignored);
    if (!impl.parameters.carrier) {
        boost::system::error_code ec;
        const auto peer = impl.stream->lowest_layer().remote_endpoint(ec);
        if (!ec) impl.remote = peer.address().to_string();
    }
    impl.stream->async_handshake(ssl::stream_base::client,
                                 asio::bind_executor(impl.queue.executor(), [self](const boost::system::error_code& e) {
                                     self->impl_->handshaken(self, e);
                                 }));
}

void TlsStream::Impl::handshaken(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error) {
    Impl& impl = *this;
    if (impl.ended()) return;
    // Read before the error is looked at: a refused certificate also fails the handshake, and only
    // the stored decision tells it from other TLS failures.
    impl.decision = qm::trustDecision(impl.stream->native_handle());
    if (error) {
        if (impl.decision && !impl.decision->trusted) {
            impl.setState(State::failed, netError(NetCode::serverCertificateUntrusted,
                                                  "server certificate refused: " + impl.decision->reason));
        } else {
            impl.setState(State::failed, networkError(error, "TLS handshake"));
        }
        return;
    }
    const unsigned char* protocol = nullptr;
    unsigned int length = 0;
    // The name is not null-terminated and belongs to the SSL object, hence the copy by length.
    SSL_get0_alpn_selected(impl.stream->native_handle(), &protocol, &length);
    if (protocol != nullptr) impl.protocol.assign(reinterpret_cast<const char*>(protocol), length);
    if (impl.parameters.watchPath) {
        impl.pathMonitor = PathMonitor::make(impl.queue);
        // A weak pointer, because the stream owns the monitor and the monitor holds this handler;
        // a strong one would form a cycle that keeps the stream alive.
        impl.pathMonitor->start([weak = std::weak_ptr<TlsStream>(self)](const PathUpdate&) {
            if (auto stream = weak.lock()) stream->impl_->checkPath();
        });
    }
    // Must come before pumpWrites(), which does nothing unless the state is ready. Sends made by
    // the state handler itself join behind those already queued, so order is kept.
    impl.setState(State::ready);
    pumpWrites(self);
}

void TlsStream::send(Bytes bytes, SendCompletion completion) {
    Impl& impl = *impl_;
    // On an ended stream the completion runs before send() returns. In setup and preparing the
    // bytes are only queued.
    if (impl.state == State::cancelled || impl.state == State::failed || impl.state == State::waiting) {
        if (completion) completion(impl.state == State::cancelled ? cancelledError()
                                                                  : netError(NetCode::networkConnectionLost,
                                                                             "send: the connection has ended"));
        return;
    }
    impl.sends.push_back(Impl::Send{std::move(bytes), std::move(completion)});
    if (impl.state == State::ready) impl.pumpWrites(shared_from_this());
}

// May be called at any time: it starts a write only when none is under way, something is queued
// and the stream is ready.
void TlsStream::Impl::pumpWrites(const std::shared_ptr<TlsStream>& self) {
    Impl& impl = *this;
    if (impl.writing || impl.sends.empty() || impl.state != State::ready) return;
    impl.writing = true;
    impl.writingCompletions.clear();
    if (impl.sends.size() == 1) {
        // A lone send is moved, not copied.
        impl.joined = std::move(impl.sends.front().bytes);
        impl.writingCompletions.push_back(std::move(impl.sends.front().completion));
        impl.sends.pop_front();
    } else {
        impl.joined.clear();
        // With sends of 600,000, 400,000 and 100,000 bytes, the first two are joined (1,000,000 is
        // within 1,048,576) and the third waits for the next write. The first send is taken
        // whatever its size, so one above the limit goes out alone instead of blocking the queue.
        while (!impl.sends.empty() &&
               (impl.joined.empty() || impl.joined.size() + impl.sends.front().bytes.size() <= maxJoinedWrite)) {
            auto& next = impl.sends.front();
            impl.joined.insert(impl.joined.end(), next.bytes.begin(), next.bytes.end());
            impl.writingCompletions.push_back(std::move(next.completion));
            impl.sends.pop_front();
        }
    }
    asio::async_write(*impl.stream, asio::buffer(impl.joined),
                      continuingOn(impl.queue.executor(), [self](const boost::system::error_code& error, std::size_t) {
                          self->impl_->written(self, error);
                      }));
}

// Ends one write. The flag is cleared before any completion runs, so a completion that calls
// send() can start the next write itself; the pumpWrites() at the end then finds it under way and
// returns.
void TlsStream::Impl::written(const std::shared_ptr<TlsStream>& self, const boost::system::error_code& error) {
    Impl& impl = *this;
    impl.writing = false;
    // A completion may start the next write, which fills writingCompletions
    // again (pumpWrites empties it first).
    auto& completions = impl.finishedCompletions;
    completions.clear();
    // Swapping instead of copying lets both lists keep their capacity.
    std::swap(completions, impl.writingCompletions);
    std::optional<Error> failure;
    if (error) failure = impl.state == State::cancelled ? cancelledError() : networkError(error, "send");
    if (failure) {
        // Everything still queued goes with it.
        for (auto& send : impl.sends) completions.push_back(std::move(send.completion));
        impl.sends.clear();
    }
    for (auto& completion : completions) {
        if (completion) completion(failure);
    }
    completions.clear();
    if (failure) {
        // After cancel() the state is already final and the handler has been told.
        if (!impl.ended()) impl.setState(State::failed, failure);
        return;
    }
    pumpWrites(self);
}

void TlsStream::receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) {
    Impl& impl = *impl_;
    // The buffer, the fill count and the completion exist once per stream, so a second receive
    // would overwrite the first.
    if (impl.receiving) throw std::logic_error("TlsStream: one receive at a time");
    if (impl.state != State::ready) {
        completion({}, false, impl.state == State::cancelled ? cancelledError()
                                                             : netError(NetCode::networkConnectionLost,
                                                                        "receive: the connection is not ready"));
        return;
    }
    if (maximum == 0) maximum = 1;
    // Keeps 1 <= minimum <= maximum: a request for 0 and 0 becomes 1 and 1, and one for 5000 and
    // 1000 becomes 1000 and 1000. A zero-length read would bring no progress.
    minimum = std::min(std::max<std::size_t>(minimum, 1), maximum);
    if (impl.readBuffer.size() < maximum) impl.readBuffer.resize(maximum);
    impl.receiving = true;
    impl.readFilled = 0;
    impl.receiveCompletion = std::move(completion);
    impl.readSome(shared_from_this(), minimum, maximum);
}

// Repeats until the minimum is reached. With a minimum of 4 and a maximum of 4096, a first read of
// 3 bytes leads to a second at offset 3 for up to 4093; if that brings 10, the completion gets 13.
void TlsStream::Impl::readSome(const std::shared_ptr<TlsStream>& self, std::size_t minimum, std::size_t maximum) {
    Impl& impl = *this;
    impl.stream->async_read_some(
        asio::buffer(impl.readBuffer.data() + impl.readFilled, maximum - impl.readFilled),
        continuingOn(impl.queue.executor(), [self, minimum, maximum](const boost::system::error_code& error,
                                                                     std::size_t count) {
            Impl& impl = *self->impl_;
            impl.readFilled += count;
            if (!error && impl.readFilled < minimum && impl.state == State::ready) {
                self->impl_->readSome(self, minimum, maximum);
                return;
            }
            // Cleared before the completion runs, or a receive() made from inside it would throw.
            impl.receiving = false;
            // Taken out first: the completion may start the next receive.
            auto completion = std::move(impl.receiveCompletion);
            impl.receiveCompletion = nullptr;
            // A view into readBuffer: the next receive overwrites or reallocates it, so the
            // completion must use or copy the bytes before asking for more. On an error it still
            // holds what arrived earlier.
            const std::span<const std::uint8_t> bytes(impl.readBuffer.data(), impl.readFilled);
            if (!error) {
                completion(bytes, false, std::nullopt);
            } else if (isEndOfStream(error) && impl.state == State::ready) {
                completion(bytes, true, std::nullopt);
            } else {
                const Error failure =
                    impl.state == State::cancelled ? cancelledError() : networkError(error, "receive");
                completion(bytes, false, failure);
            }
        }));
}

void TlsStream::cancel() {
    Impl& impl = *impl_;
    if (impl.state == State::cancelled) return;
    // Set directly instead of through setState(), so that the state handler is told last, after
    // the queued sends have ended. Callbacks still under way see the new state and stop or report
    // a cancellation.
    impl.state = State::cancelled;
    if (impl.pathMonitor) {
        impl.pathMonitor->cancel();
        impl.pathMonitor.reset();
    }
    boost::system::error_code ignored;
    impl.resolver.cancel();
    // Closing the socket makes a pending connect, handshake, read or write finish with an error,
    // which releases the references they hold.
    if (impl.stream) impl.stream->lowest_layer().close(ignored);
    // Sends not yet handed to the socket end here; the one being written
    // ends when its write reports the closed socket.
    auto queued = std::move(impl.sends);
    impl.sends.clear();
    for (auto& send : queued) {
        if (send.completion) send.completion(cancelledError());
    }
    if (impl.stateHandler) impl.stateHandler(State::cancelled, std::nullopt);
}

void TlsStream::pathLost() {
    auto self = shared_from_this();
    impl_->queue.post([self] { self->impl_->reportPathLost(); });
}

}  // namespace qm
