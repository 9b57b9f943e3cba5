#pragma once

// One measurement of one catalog node: a TLS 1.3 connection checked against
// the node's pins, one "GET /" over HTTP/1.1, the whole answer read until the
// node closes; the elapsed seconds when the answer is that of a node
// (NodeSite), nothing otherwise.
//
// Threading: the probe is confined to its serial queue; the connection's
// events, the reads and the deadline all run there. The completion runs on
// that queue exactly once (at once, on the caller's thread, when the node's
// certificate or port cannot even be used). The creator keeps the probe alive
// until the completion has run; the probe's own handlers hold it weakly. A
// probe that is cancelled, or dropped before it answered, closes its
// connection at once on its queue and never reports. The deadline runs on the
// queue's timer service (virtual time in tests) and the elapsed time is
// measured on the clock's uptime.
//
//     auto probe = NodeProbe::create(queue, runtime.sharedClock());
//     probe->start(node, [probe](std::optional<double> seconds) { ... }, 3);

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "platform/core/bytes.hpp"
#include "platform/net/byte_stream.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/serial_queue.hpp"
#include "shared/controlplane/vpn_node.hpp"

namespace qm {

class Clock;

class NodeProbe final : public std::enable_shared_from_this<NodeProbe> {
public:
    using Completion = std::function<void(std::optional<double> seconds)>;
    // Makes the probe's TLS connection; the default is a TlsStream over TCP.
    using StreamFactory = std::function<std::shared_ptr<ByteStream>(const SerialQueue&, TlsStreamParameters)>;

    // Limits of one answer, in bytes.
    static constexpr std::size_t maximumAnswer = 8192;
    static constexpr std::size_t readSize = 4096;

    // A node with a domain identity is checked against `anchors`.
    static std::shared_ptr<NodeProbe> create(SerialQueue queue, std::shared_ptr<const Clock> clock,
                                             StreamFactory makeStream = {},
                                             TrustAnchors anchors = TrustAnchors::machine());
    ~NodeProbe();
    NodeProbe(const NodeProbe&) = delete;
    NodeProbe& operator=(const NodeProbe&) = delete;

    // Starts the one measurement of this probe; a probe is not restarted.
    void start(const VPNNode& node, Completion completion, double timeoutSeconds);
    // Ends the probe without an answer: it is marked finished, its completion
    // and deadline are dropped and its connection is closed, on the probe's
    // queue (at once when called there). From any thread, more than once. A
    // completion that has already begun to run on the queue still finishes.
    void cancel();

    // "GET / HTTP/1.1", "Host: " with the server name (else the address),
    // "Connection: close" and the empty line.
    static Bytes request(const VPNNode& node);
    // True for an HTTP/1.1 200 answer whose body is exactly the test-node
    // text or contains the node-site marker.
    static bool isTestNodeAnswer(const Bytes& received);

private:
    NodeProbe(SerialQueue queue, std::shared_ptr<const Clock> clock, StreamFactory makeStream, TrustAnchors anchors);

    void handleState(ByteStream::State state);
    void readNext();
    void received(std::span<const std::uint8_t> bytes, bool complete, const std::optional<Error>& error);
    // Marks the probe finished, releases the connection and the deadline and
    // returns the completion, which the caller then calls.
    Completion finish();
    void end(std::optional<double> seconds);

    SerialQueue queue_;
    std::shared_ptr<const Clock> clock_;
    StreamFactory makeStream_;
    TrustAnchors anchors_;

    // Touched only on queue_ (and in start, before anything is scheduled).
    std::shared_ptr<ByteStream> connection_;
    Cancelable deadline_;
    Completion completion_;
    Bytes received_;
    double started_ = 0;  // uptime, seconds
    bool finished_ = false;
    // Set by cancel() on any thread; the queue then finishes the probe.
    std::atomic<bool> cancelled_{false};
    bool started_once_ = false;
    Bytes request_;
};

}  // namespace qm
