/*
 * Measures how long one node takes to answer a plain GET over TLS, and reports the seconds only
 * when the answer is recognisably that of a node. start() checks the node on the caller's thread
 * and posts the connection set-up to the queue; from there handleState() sends the request, and
 * readNext() and received() alternate until the peer closes. Success, failure, timeout and
 * cancel() all pass through finish(), which sets finished_ and gives up the connection, deadline
 * and completion, so late callbacks find nothing to do.
 */
#include "shared/controlplane/node_probe.hpp"

#include <algorithm>
#include <string_view>

#include "platform/crypto/der_certificate.hpp"
#include "platform/runtime/clock.hpp"
#include "shared/controlplane/node_site.hpp"

namespace qm {
namespace {

constexpr std::string_view crlfcrlf = "\r\n\r\n";
// The trailing space closes the status code, so "HTTP/1.1 2000" does not match.
constexpr std::string_view okStatus = "HTTP/1.1 200 ";

bool contains(const std::uint8_t* begin, const std::uint8_t* end, std::string_view needle) {
    return std::search(begin, end, needle.begin(), needle.end()) != end;
}

}  // namespace

NodeProbe::NodeProbe(SerialQueue queue, std::shared_ptr<const Clock> clock, StreamFactory makeStream,
                     TrustAnchors anchors)
    : queue_(std::move(queue)), clock_(std::move(clock)), makeStream_(std::move(makeStream)),
      anchors_(std::move(anchors)) {
    // Calling an empty std::function throws, so it is replaced here and start() can use
    // makeStream_ without a test.
    if (!makeStream_) {
        makeStream_ = [](const SerialQueue& queue, TlsStreamParameters parameters) -> std::shared_ptr<ByteStream> {
            return TlsStream::create(queue, std::move(parameters));
        };
    }
}

NodeProbe::~NodeProbe() {
    // Dropped before it finished: nothing holds the probe any more, so no
    // handler of it runs now, but its connection may still be held by a read
    // or write under way. It is closed on its own queue.
    deadline_.cancel();
    if (auto connection = std::move(connection_)) {
        // The task captures the connection but not the probe, so it stays valid after the
        // destructor returns. After finish() the pointer is already empty and nothing is posted.
        queue_.post([connection] {
            connection->setStateHandler(nullptr);
            connection->cancel();
        });
    }
}

std::shared_ptr<NodeProbe> NodeProbe::create(SerialQueue queue, std::shared_ptr<const Clock> clock,
                                             StreamFactory makeStream, TrustAnchors anchors) {
    // std::make_shared cannot reach the private constructor. The object must be owned by a
    // shared_ptr, because the handlers are built from weak_from_this().
    return std::shared_ptr<NodeProbe>(
        new NodeProbe(std::move(queue), std::move(clock), std::move(makeStream), std::move(anchors)));
}

Bytes NodeProbe::request(const VPNNode& node) {
    std::string text = "GET / HTTP/1.1\r\nHost: ";
    // The same name that start() gives to TLS as the server name.
    text += node.serverName.value_or(node.host);
    text += "\r\nConnection: close\r\n\r\n";
    return toBytes(text);
}

// Header fields are not interpreted: everything after the empty line counts as the body, so one
// extra byte after the test-node text makes the exact comparison fail.
bool NodeProbe::isTestNodeAnswer(const Bytes& received) {
    const auto* begin = received.data();
    const auto* end = begin + received.size();
    const auto* headerEnd = std::search(begin, end, crlfcrlf.begin(), crlfcrlf.end());
    if (headerEnd == end) return false;
    const auto headerSize = static_cast<std::size_t>(headerEnd - begin);
    // The size is tested first because std::equal reads 13 bytes from begin. A header of just
    // "HTTP/1.1 200 OK" has headerSize 15 and passes.
    if (headerSize < okStatus.size() || !std::equal(okStatus.begin(), okStatus.end(), begin)) return false;
    const auto* body = headerEnd + crlfcrlf.size();
    const std::string_view bodyText(reinterpret_cast<const char*>(body), static_cast<std::size_t>(end - body));
    if (bodyText == NodeSite::testNodeText) return true;
    // The marker is ASCII, and replacing invalid UTF-8 never swallows an ASCII
    // byte, so searching the raw bytes finds it exactly where the decoded text
    // would.
    return contains(body, end, NodeSite::siteMarker);
}

void NodeProbe::start(const VPNNode& node, Completion completion, double timeoutSeconds) {
    // A second call changes nothing, and its completion is never called.
    if (started_once_) return;
    started_once_ = true;
    completion_ = std::move(completion);
    // Taken before the post, so time spent waiting for the queue counts in the result, while the
    // deadline starts only when the posted task runs.
    started_ = clock_->uptime();

    if (!isDerCertificate(node.certificate) || node.port == 0) {
        if (!finished_) end(std::nullopt);
        return;
    }

    TlsStreamParameters parameters;
    parameters.host = node.host;
    parameters.port = node.port;
    const std::string name = node.serverName.value_or(node.host);
    parameters.serverName = name;
    parameters.applicationProtocols = {"http/1.1"};
    // With a tlsCertificate the policy is built for the server name; without one it is built for
    // node.host, even when serverName differs.
    parameters.trust = node.tlsCertificate ? TrustPolicy::systemWithKeyPin(name, *node.tlsCertificate, anchors_)
                                           : TrustPolicy::pinnedAnchor(node.host, node.certificate);
    parameters.watchPath = false;
    request_ = request(node);

    queue_.post([weak = weak_from_this(), parameters = std::move(parameters), timeoutSeconds]() mutable {
        auto self = weak.lock();
        // cancel() may have finished the probe before this task ran; then no connection is opened.
        if (!self || self->finished_) return;
        auto stream = self->makeStream_(self->queue_, std::move(parameters));
        self->connection_ = stream;
        stream->setStateHandler([weak](ByteStream::State state, const std::optional<Error>&) {
            if (auto self = weak.lock()) self->handleState(state);
        });
        self->deadline_ = self->queue_.postAfter(timeoutSeconds, [weak] {
            auto self = weak.lock();
            if (!self || self->finished_) return;
            self->end(std::nullopt);
        });
        // Started last, once the state handler and the deadline are in place to catch whatever
        // follows.
        stream->start();
    });
}

void NodeProbe::cancel() {
    // Set before the queue is involved, so an end() that has not yet tested the flag withholds its
    // completion even though finish() is still waiting its turn.
    cancelled_ = true;
    if (queue_.isCurrent()) {
        finish();
        return;
    }
    queue_.post([weak = weak_from_this()] {
        // A probe already gone was closed by its destructor.
        if (auto self = weak.lock()) self->finish();
    });
}

void NodeProbe::handleState(ByteStream::State state) {
    if (finished_) return;
    switch (state) {
        // A waiting stream is given up at once instead of being left to the deadline.
        case ByteStream::State::waiting:
        case ByteStream::State::failed:
            end(std::nullopt);
            return;
        case ByteStream::State::ready:
            connection_->send(request_, [weak = weak_from_this()](const std::optional<Error>& error) {
                auto self = weak.lock();
                if (!self || self->finished_) return;
                if (error) {
                    self->end(std::nullopt);
                } else {
                    self->readNext();
                }
            });
            return;
        default:
            return;
    }
}

void NodeProbe::readNext() {
    connection_->receive(1, readSize,
                         [weak = weak_from_this()](std::span<const std::uint8_t> bytes, bool complete,
                                                   const std::optional<Error>& error) {
                             if (auto self = weak.lock()) self->received(bytes, complete, error);
                         });
}

void NodeProbe::received(std::span<const std::uint8_t> bytes, bool complete, const std::optional<Error>& error) {
    if (finished_) return;
    // Never more than one byte past the limit is kept.
    const std::size_t room = maximumAnswer + 1 - received_.size();
    // With 8000 bytes held and 4096 arriving, room is 8193 - 8000 = 193; the size becomes 8193 and
    // the test below ends the probe. Exactly 8192 bytes still pass. room cannot wrap, because
    // reading goes on only while the size is within the limit.
    received_.insert(received_.end(), bytes.begin(), bytes.begin() + std::min(room, bytes.size()));
    if (received_.size() > maximumAnswer || error) {
        end(std::nullopt);
        return;
    }
    // Judged only at the end of the stream, so the elapsed time includes the node's closing of the
    // connection.
    if (complete) {
        const double elapsed = clock_->uptime() - started_;
        end(isTestNodeAnswer(received_) ? std::optional<double>(elapsed) : std::nullopt);
        return;
    }
    readNext();
}

NodeProbe::Completion NodeProbe::finish() {
    finished_ = true;
    auto completion = std::move(completion_);
    // A moved-from std::function has an unspecified value; clearing it makes a repeated finish()
    // return an empty completion.
    completion_ = nullptr;
    deadline_.cancel();
    if (auto connection = std::move(connection_)) {
        // Removed before cancel(), so that closing the stream does not call back into
        // handleState().
        connection->setStateHandler(nullptr);
        connection->cancel();
    }
    return completion;
}

void NodeProbe::end(std::optional<double> seconds) {
    // The completion leaves the member before it runs, which breaks the ownership cycle when it
    // captures the probe itself.
    auto completion = finish();
    if (completion && !cancelled_) completion(seconds);
}

}  // namespace qm
