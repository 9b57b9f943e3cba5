#pragma once

// One HTTPS exchange per call, on Boost.Beast and OpenSSL (kept out of this
// header). Every exchange is ephemeral: a fresh connection and TLS context,
// no cookies, no cache, no stored credentials, nothing kept afterwards.
//
//     qm::HttpsClient client(runtime);
//     qm::HttpsRequest request(*qm::Url::parse("https://127.0.0.1:8443/v1/billing/plans"));
//     request.headers = {{"Cache-Control", "no-cache"}};
//     request.idleTimeout = 1.8;
//     request.totalTimeout = 2.2;
//     request.trust = qm::TrustPolicy::pinnedAnchor("127.0.0.1", pinnedDer);
//     request.maxBodyBytes = 40'000;
//     qm::HttpsResponse response = co_await client.send(std::move(request));
//
// Outcomes:
//   - an HTTP answer, whatever its status: redirects are never followed, a 3xx
//     comes back as the answer with its body;
//   - an answer whose body exceeds maxBodyBytes: reading stops at the cap and
//     the response has bodyTooLarge set (a declared Content-Length over the
//     cap stops it before any body byte is read); a chunk header or trailer
//     over 128 KiB ends the same way;
//   - an answer that is no HTTP response (bytes that do not parse as a status
//     line and header, a header over 64 KiB, more than 16 informational
//     answers): isHTTP false, status 0;
//   - otherwise a qm::Error of domain "com.quillmere.net" (NetCode):
//       cancelled (-999)                the caller's coroutine was cancelled
//       unsupportedURL (-1002)          not an https URL with a host
//       badURL (-1000)                  a header name or value holds CR, LF or NUL
//       timedOut (-1001)                the idle or the total time-out ran out
//       cannotFindHost (-1003)          the name does not resolve
//       cannotConnectToHost (-1004)     no address accepted the connection
//       networkConnectionLost (-1005)   the server closed before the answer was complete
//       badServerResponse (-1011)       the body is malformed (bad chunk encoding)
//       secureConnectionFailed (-1200)  the TLS handshake failed for another reason
//       serverCertificateUntrusted (-1202)  the trust policy refused the server
//       clientCertificateRequired (-1206)   the server asked for a client
//                                       certificate and the request refuses that
//
// Time-outs run on the runtime's timer service (virtual time in tests). The
// idle time-out limits every wait for the network and restarts when the
// connection is made, when the handshake ends and whenever answer data
// arrives (sending the request does not restart it); the total time-out
// limits the whole exchange. Cancelling the calling coroutine (any Asio
// cancellation type) ends the exchange at once with cancelledError().

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/url.hpp"
#include "platform/net/trust_verifier.hpp"

namespace qm {

class Runtime;
class TimerService;

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpsRequest {
    explicit HttpsRequest(Url url, std::string method = "GET") : url(std::move(url)), method(std::move(method)) {}

    Url url;
    std::string method;
    // Sent in this order after "Host". Nothing else is added, except
    // "Content-Length" when there is a body or the method is POST.
    HttpHeaders headers;
    std::optional<std::string> body;
    // Seconds; fractions count.
    double idleTimeout = 60;
    double totalTimeout = 7 * 86400;
    // How the server must prove itself; none means the system's trust for the
    // URL's host.
    std::optional<TrustPolicy> trust;
    // The largest body that is read whole.
    std::size_t maxBodyBytes = 8 * 1024 * 1024;
    // When set, the body is not kept: its bytes are handed here in order as
    // they arrive (on the exchange's strand), the response's body stays
    // empty, and maxBodyBytes still bounds the whole. An Error the sink
    // throws ends the exchange as its failure.
    std::function<void(std::string_view piece)> bodySink;
    // When the server asks for a client certificate: false answers without
    // one (the server decides), true fails the exchange.
    bool refuseClientCertificateRequest = false;
};

struct HttpsResponse {
    bool isHTTP = true;
    int status = 0;
    HttpHeaders headers;
    // The body, or its first maxBodyBytes when bodyTooLarge.
    std::string body;
    bool bodyTooLarge = false;

    // The first header of that name (any letter case).
    std::optional<std::string> header(std::string_view name) const;
};

class HttpsClient {
public:
    // Exchanges run on the runtime's threads and are timed on its timer service.
    explicit HttpsClient(Runtime& runtime);
    HttpsClient(boost::asio::any_io_executor executor, TimerService& timers);

    // One exchange. The result arrives on the caller's executor.
    boost::asio::awaitable<HttpsResponse> send(HttpsRequest request) const;

private:
    boost::asio::any_io_executor executor_;
    TimerService* timers_;
};

}  // namespace qm
