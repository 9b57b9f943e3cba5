#pragma once

// A fake control plane: an HTTPS server on loopback that tests script per
// path, for every control-plane client (the request routine, the endpoint
// router's probes, the directory fetch, the uploads).
//
//     qm::test::FakeControlPlane plane;
//     auto& first = plane.listen("127.0.0.1", qm::test::ServerIdentity::selfSigned({"127.0.0.1"}));
//     auto& second = plane.listen("127.0.0.2", qm::test::ServerIdentity::under(ca, {"127.0.0.2"}));
//     plane.route("/v1/billing/plans", qm::test::FakeReply::json(R"({"plans":[]})"));
//     plane.route(second, "/v1/access/config", qm::test::FakeReply::stall());
//     // first.url() is "https://127.0.0.1:<port>/"; first.identity.leafDer is its pin.
//     ... run the client ...
//     auto seen = plane.requests();  // method, target, headers, body, listener, arrival
//
// Every listener binds an ephemeral port on 127.0.0.1 or 127.0.0.2 and
// presents its own certificate, made at test time. A route for one listener
// wins over a route for all; an unrouted path answers 404 {"error":"not found"}.
// A route is a fixed FakeReply or a function of the request (for answers that
// change from call to call). Requests are recorded when they have been read
// whole, before the reply is acted on.
//
// Timing without sleeping: a stalled reply never answers, so the client's
// time-out decides (drive it in virtual time); a reply behind a Gate waits
// until the test opens the gate. `delaySeconds` is a real-time delay meant
// for a few milliseconds at most.
//
// The server runs on a thread of its own and stops (closing every connection,
// stalled ones included) when the object goes.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/bytes.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// The certificate chain and key a listener presents.
struct ServerIdentity {
    std::string chainPem;  // leaf first, then any authorities sent along
    std::string privateKeyPem;
    Bytes leafDer;

    // A self-signed leaf for these addresses (and DNS names): pinned as itself.
    static ServerIdentity selfSigned(std::vector<std::string> ipAddresses, std::vector<std::string> dnsNames = {});
    // A leaf issued by `authority`; with sendAuthority the chain carries it too.
    static ServerIdentity under(const TestCertificate& authority, std::vector<std::string> ipAddresses,
                                std::vector<std::string> dnsNames = {}, bool sendAuthority = false);
    // Any certificate made by the test (expired, wrong host, ...).
    static ServerIdentity of(const TestCertificate& leaf);
};

// Opened by the test to release the replies that wait for it. Opening is
// final; every reply that waits, now or later, goes on.
class Gate {
public:
    void open();
    bool isOpen() const;

    // For the server: runs `resume` once the gate is open (at once when it is).
    void whenOpen(std::function<void()> resume);

private:
    mutable std::mutex mutex_;
    bool open_ = false;
    std::vector<std::function<void()>> waiting_;
};

struct FakeReply {
    enum class Action {
        answer,              // status, headers and body
        stall,               // read the request, never answer
        stallInBody,         // send the header and the first stallAfterBodyBytes of the body, then nothing
        closeWithoutAnswer,  // close the connection without a byte of answer
        notHTTP,             // send bytes that are no HTTP response, then close
        endless,             // send the header (chunked, or declaring declaredLength) and body bytes without end
        endlessFraming,      // send `body` as raw bytes, then `filler` over and over, then close
    };

    Action action = Action::answer;
    int status = 200;
    FakeHeaders headers;
    std::string body;
    std::size_t stallAfterBodyBytes = 0;
    bool chunked = false;        // send the body in chunked encoding (no Content-Length)
    std::string filler;          // endlessFraming: repeated after the raw start
    std::size_t endlessBytes = 0;  // endlessFraming: how many filler bytes before closing
    std::shared_ptr<Gate> gate;  // the reply waits until it opens
    double delaySeconds = 0;     // real time, a few milliseconds at most
    // Send the body in pieces of this many bytes (0: at once), each after
    // pieceDelaySeconds of real time: a slow body.
    std::size_t pieceBytes = 0;
    double pieceDelaySeconds = 0;
    // endless: the Content-Length the header declares (none: chunked).
    std::optional<std::size_t> declaredLength;

    static FakeReply json(std::string body, int status = 200);
    // A body of exactly `bytes` bytes (a JSON string padded with blanks).
    static FakeReply ofSize(std::size_t bytes, int status = 200);
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply stall();
    static FakeReply stallInBody(std::string body, std::size_t sentBytes);
    static FakeReply closeWithoutAnswer();
    static FakeReply notHTTP();
    // What a path without a route answers: 404 {"error":"not found"}.
    static FakeReply unrouted();
    // A 200 whose body never ends (chunked), or that declares `length` bytes
    // and then sends more than that without end.
    static FakeReply endless(std::optional<std::size_t> length = std::nullopt);
    // The body sent in pieces of `pieceBytes`, one every `pieceDelaySeconds`.
    FakeReply& slowly(std::size_t pieceBytes, double pieceDelaySeconds);
    // A hostile answer: the raw bytes `start` (status line, header, anything),
    // then `filler` repeated for `totalBytes` bytes, then the connection closes.
    // A client that does not bound what it buffers reads all of it.
    static FakeReply endlessFraming(std::string start, std::string filler, std::size_t totalBytes = 64 * 1024 * 1024);

    FakeReply& after(std::shared_ptr<Gate> opened);
};

struct ReceivedRequest {
    std::string listener;  // "127.0.0.1:<port>"
    std::string method;
    std::string target;    // path and query as sent
    FakeHeaders headers;   // as sent, in order
    std::string body;
    std::chrono::steady_clock::time_point at;

    std::string path() const;  // the target without its query
    std::optional<std::string> header(std::string_view name) const;
};

struct ListenOptions {
    // Ask every client for a certificate (and go on without one).
    bool requestClientCertificate = false;
    // 0: chosen by the system.
    std::uint16_t port = 0;
};

class FakeControlPlane {
public:
    using Handler = std::function<FakeReply(const ReceivedRequest&)>;
    // Told of every request once its reply is chosen (before it is sent).
    using Observer = std::function<void(const ReceivedRequest&, const FakeReply&)>;

    class Listener {
    public:
        const std::string& address() const { return address_; }
        std::uint16_t port() const { return port_; }
        // "127.0.0.1:<port>"
        std::string authority() const;
        // The entry-point URL: "https://127.0.0.1:<port>" + path ("/" by default).
        std::string url(std::string_view path = "/") const;
        const ServerIdentity& identity() const { return identity_; }

    private:
        friend class FakeControlPlane;
        std::string address_;
        std::uint16_t port_ = 0;
        ServerIdentity identity_;
    };

    FakeControlPlane();
    ~FakeControlPlane();
    FakeControlPlane(const FakeControlPlane&) = delete;
    FakeControlPlane& operator=(const FakeControlPlane&) = delete;

    // Opens a listener on `address` ("127.0.0.1" or "127.0.0.2") with an
    // ephemeral port (or options.port). The reference stays valid for the
    // object's life.
    Listener& listen(const std::string& address, ServerIdentity identity, ListenOptions options = {});

    // `path` is the target's path without the query, with its leading "/".
    void route(const std::string& path, FakeReply reply);
    void route(const std::string& path, Handler handler);
    void route(const Listener& listener, const std::string& path, FakeReply reply);
    void route(const Listener& listener, const std::string& path, Handler handler);
    // Every path that starts with `prefix` (for all listeners).
    void routeUnder(const std::string& prefix, Handler handler);

    // Keep the requests for requests() (the default), or keep none.
    void recordRequests(bool keep);
    // Calls `observer` for every request from now on, on the server's thread.
    void observe(Observer observer);

    std::vector<ReceivedRequest> requests() const;
    std::vector<ReceivedRequest> requests(const std::string& path) const;
    // Body bytes written so far by answers on this listener.
    std::size_t bodyBytesSent(const Listener& listener) const;
    // Completed TLS handshakes and connections accepted, per listener.
    std::size_t connectionsAccepted(const Listener& listener) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace qm::test
