#include "platform/net/https_client.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>
#include <memory>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <openssl/ssl.h>

#include "platform/core/error.hpp"
#include "platform/net/net_error.hpp"
#include "platform/runtime/pending_completion.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

bool safeHeaderText(std::string_view text) {
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Where the client-certificate callback leaves its note for the exchange.
int clientCertificateNoteIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

int noteClientCertificateRequest(SSL* ssl, X509**, EVP_PKEY**) {
    if (auto* note = static_cast<std::atomic<bool>*>(SSL_get_ex_data(ssl, clientCertificateNoteIndex()))) {
        note->store(true);
    }
    return 0;  // no certificate
}

// Limits on what an answer's framing may hold. The buffer holds unparsed
// bytes only (a header being read, a chunk header, the trailer); body bytes
// move on to the body as they are parsed.
constexpr std::uint32_t maximumHeaderBytes = 64 * 1024;
constexpr std::size_t maximumBufferedBytes = 2 * maximumHeaderBytes;
constexpr int maximumInformationalAnswers = 16;

using Completion = std::function<void(std::exception_ptr, HttpsResponse)>;

// One exchange. It lives on its own strand; the timers and the caller's
// cancellation reach it there, and whichever of answer, error, time-out and
// cancellation comes first completes the call, once.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(asio::any_io_executor strand, TimerService& timers, HttpsRequest request, Completion completion)
        : strand_(std::move(strand)),
          timers_(timers),
          request_(std::move(request)),
          completion_(std::move(completion)),
          resolver_(strand_),
          context_(ssl::context::tls_client) {}

    void start() {
        std::weak_ptr<Exchange> weak = weak_from_this();
        total_ = timers_.schedule(strand_, request_.totalTimeout, [weak] {
            if (auto self = weak.lock()) self->fail(netError(NetCode::timedOut, "The request timed out."));
        });
        armIdle();
        asio::co_spawn(strand_, run(shared_from_this()), [](std::exception_ptr) {});
    }

    // On the strand.
    void fail(const Error& error) { complete(std::make_exception_ptr(error), {}); }

private:
    static asio::awaitable<void> run(std::shared_ptr<Exchange> self) {
        try {
            HttpsResponse response = co_await self->exchange();
            self->complete(nullptr, std::move(response));
        } catch (const Error& error) {
            // The caller resumes on another thread with a copy of its own,
            // not the exception in flight: that one may be a rethrow of an
            // error other frames still hold, and it is released here as the
            // catch ends, behind a count inside the C++ runtime that the
            // thread sanitizer cannot see. The copy is released through its
            // exception_ptr (tests/sanitizers/tsan.supp says why that one is
            // not a race).
            self->complete(std::make_exception_ptr(error), {});
        } catch (const std::exception& e) {
            self->complete(std::make_exception_ptr(netError(NetCode::unknown, e.what())), {});
        }
    }

    void armIdle() {
        idle_.cancel();
        std::weak_ptr<Exchange> weak = weak_from_this();
        idle_ = timers_.schedule(strand_, request_.idleTimeout, [weak] {
            if (auto self = weak.lock()) self->fail(netError(NetCode::timedOut, "The request timed out."));
        });
    }

    void complete(std::exception_ptr error, HttpsResponse response) {
        if (finished_) return;
        finished_ = true;
        idle_.cancel();
        total_.cancel();
        error_code ignored;
        resolver_.cancel();
        if (stream_) stream_->lowest_layer().close(ignored);
        auto completion = std::move(completion_);
        completion(error, std::move(response));
    }

    // After the TLS layer failed: when the last certificate check refused the
    // server (in the handshake, or in a renegotiation the server started
    // later), that refusal is the failure, whatever the read or write saw.
    void throwIfCertificateRefused() {
        const auto decision = stream_ ? trustDecision(stream_->native_handle()) : std::nullopt;
        if (decision && !decision->trusted) {
            throw netError(NetCode::serverCertificateUntrusted,
                           "The certificate for this server is invalid: " + decision->reason);
        }
    }

    // After an operation ends in error: when the exchange already ended (time-out
    // or cancellation), that end stands and this error is only its echo.
    void stopIfFinished() const {
        if (finished_) throw cancelledError();
    }

    asio::awaitable<HttpsResponse> exchange() {
        const Url& url = request_.url;
        std::string scheme = url.scheme();
        std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
        const std::string host = url.host();
        if (scheme != "https" || host.empty()) {
            throw netError(NetCode::unsupportedURL, "Only https URLs with a host are supported.");
        }
        if (!safeHeaderText(request_.method)) throw netError(NetCode::badURL, "The method holds a line break.");
        for (const auto& [name, value] : request_.headers) {
            if (name.empty() || !safeHeaderText(name) || !safeHeaderText(value)) {
                throw netError(NetCode::badURL, "A header holds a line break.");
            }
        }
        const std::uint16_t port = url.port().value_or(443);

        // Addresses.
        std::vector<tcp::endpoint> endpoints;
        error_code ec;
        if (isAddress(host)) {
            endpoints.emplace_back(asio::ip::make_address(host), port);
        } else {
            auto results = co_await resolver_.async_resolve(host, std::to_string(port),
                                                             asio::redirect_error(asio::use_awaitable, ec));
            stopIfFinished();
            if (ec || results.empty()) throw netError(NetCode::cannotFindHost, "A server with the specified hostname could not be found.");
            for (const auto& entry : results) endpoints.push_back(entry.endpoint());
        }

        // TLS context: the trust is attached before the stream is made.
        SSL_CTX* native = context_.native_handle();
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
        SSL_CTX_set_alpn_protos(native, alpn, sizeof alpn);
        SSL_CTX_set_client_cert_cb(native, noteClientCertificateRequest);
        attachTrust(native, request_.trust ? *request_.trust : TrustPolicy::system(host));
        stream_.emplace(strand_, context_);
        SSL* ssl = stream_->native_handle();
        SSL_set_ex_data(ssl, clientCertificateNoteIndex(), &clientCertificateRequested_);
        if (!isAddress(host)) SSL_set_tlsext_host_name(ssl, host.c_str());

        // Connection.
        bool connected = false;
        for (const auto& endpoint : endpoints) {
            error_code ignored;
            stream_->lowest_layer().close(ignored);
            co_await stream_->lowest_layer().async_connect(endpoint, asio::redirect_error(asio::use_awaitable, ec));
            stopIfFinished();
            if (!ec) {
                connected = true;
                break;
            }
        }
        if (!connected) throw netError(NetCode::cannotConnectToHost, "Could not connect to the server.");
        armIdle();

        co_await stream_->async_handshake(ssl::stream_base::client, asio::redirect_error(asio::use_awaitable, ec));
        stopIfFinished();
        if (ec) {
            throwIfCertificateRefused();
            throw netError(NetCode::secureConnectionFailed, "A TLS error occurred: " + ec.message());
        }
        if (clientCertificateRequested_.load() && request_.refuseClientCertificateRequest) {
            throw netError(NetCode::clientCertificateRequired, "The server asked for a client certificate.");
        }
        armIdle();

        // Request.
        http::request<http::string_body> message;
        message.version(11);
        message.method_string(request_.method);
        std::string target = url.encodedPath();
        if (target.empty()) target = "/";
        if (auto query = url.encodedQuery()) target += "?" + *query;
        message.target(target);
        std::string hostField = host.find(':') != std::string::npos ? "[" + host + "]" : host;
        if (url.port() && *url.port() != 443) hostField += ":" + std::to_string(*url.port());
        message.set(http::field::host, hostField);
        for (const auto& [name, value] : request_.headers) message.insert(name, value);
        if (request_.body) message.body() = *request_.body;
        if (request_.body || request_.method == "POST") message.prepare_payload();
        co_await http::async_write(*stream_, message, asio::redirect_error(asio::use_awaitable, ec));
        stopIfFinished();
        if (ec) {
            throwIfCertificateRefused();
            throw netError(NetCode::networkConnectionLost, "The network connection was lost.");
        }
        // The idle time-out is not restarted here: it restarts when data
        // arrives, so once the server has the whole request, the wait for
        // its answer is measured from before the request went out.

        // Answer: informational answers (1xx other than 101) are skipped, up
        // to a few. The read buffer is bounded: the parser's header and body
        // limits do not cover chunk extensions and trailers, which it keeps
        // buffered until their line ends, so without a bound a server could
        // make it grow for as long as it keeps sending.
        boost::beast::flat_buffer buffer(maximumBufferedBytes);
        for (int informational = 0;; ++informational) {
            if (informational > maximumInformationalAnswers) {
                HttpsResponse notHttp;
                notHttp.isHTTP = false;
                co_return notHttp;
            }
            http::response_parser<http::string_body> parser;
            parser.header_limit(maximumHeaderBytes);
            parser.body_limit(request_.maxBodyBytes);
            while (!parser.is_header_done()) {
                co_await http::async_read_some(*stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                stopIfFinished();
                armIdle();
                if (ec == http::error::body_limit && parser.is_header_done()) break;
                if (!ec) continue;
                throwIfCertificateRefused();
                if (isHttpConnectionLoss(ec)) {
                    throw netError(NetCode::networkConnectionLost, "The network connection was lost.");
                }
                HttpsResponse notHttp;
                notHttp.isHTTP = false;
                co_return notHttp;
            }
            const int status = parser.get().result_int();
            if (status >= 100 && status < 200 && status != 101) continue;

            // A streamed body leaves the parser piece by piece.
            const auto handOver = [&] {
                if (!request_.bodySink || parser.get().body().empty()) return;
                std::string piece;
                piece.swap(parser.get().body());
                request_.bodySink(piece);
            };
            handOver();
            while (!ec && !parser.is_done()) {
                co_await http::async_read_some(*stream_, buffer, parser, asio::redirect_error(asio::use_awaitable, ec));
                stopIfFinished();
                armIdle();
                handOver();
            }
            HttpsResponse response;
            response.status = status;
            for (const auto& field : parser.get()) {
                response.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
            }
            if (ec && ec != http::error::body_limit && ec != http::error::buffer_overflow) throwIfCertificateRefused();
            if (ec == http::error::body_limit || ec == http::error::buffer_overflow) {
                // A chunk header or trailer that outgrows the read buffer is
                // oversize framing: the answer is too large like its body.
                response.bodyTooLarge = true;
            } else if (ec && isHttpConnectionLoss(ec)) {
                throw netError(NetCode::networkConnectionLost, "The network connection was lost.");
            } else if (ec) {
                throw netError(NetCode::badServerResponse, "The server sent a malformed body.");
            }
            response.body = std::move(parser.get().body());
            if (response.body.size() > request_.maxBodyBytes) response.body.resize(request_.maxBodyBytes);
            co_return response;
        }
    }

    asio::any_io_executor strand_;
    TimerService& timers_;
    HttpsRequest request_;
    Completion completion_;
    tcp::resolver resolver_;
    ssl::context context_;
    std::optional<ssl::stream<tcp::socket>> stream_;
    std::atomic<bool> clientCertificateRequested_{false};
    Cancelable idle_;
    Cancelable total_;
    bool finished_ = false;
};

}  // namespace

std::optional<std::string> HttpsResponse::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (equalsIgnoringCase(key, name)) return value;
    }
    return std::nullopt;
}

HttpsClient::HttpsClient(Runtime& runtime) : executor_(runtime.executor()), timers_(&runtime.timers()) {}

HttpsClient::HttpsClient(boost::asio::any_io_executor executor, TimerService& timers)
    : executor_(std::move(executor)), timers_(&timers) {}

boost::asio::awaitable<HttpsResponse> HttpsClient::send(HttpsRequest request) const {
    asio::any_io_executor strand(asio::make_strand(executor_));
    TimerService& timers = *timers_;
    using Signature = void(std::exception_ptr, HttpsResponse);
    auto start = [strand, &timers, &request](std::shared_ptr<PendingCompletion<Signature>> waiter) {
        Completion completion = [waiter](std::exception_ptr error, HttpsResponse response) {
            waiter->complete(std::move(error), std::move(response));
        };
        auto exchange = std::make_shared<Exchange>(strand, timers, std::move(request), std::move(completion));
        std::weak_ptr<Exchange> weak = exchange;
        waiter->onCancel([weak, strand] {
            asio::post(strand, [weak] {
                if (auto self = weak.lock()) self->fail(cancelledError());
            });
        });
        asio::post(strand, [exchange] { exchange->start(); });
    };
    co_return co_await initiatePending<Signature>(std::move(start), asio::use_awaitable);
}

}  // namespace qm
