/*
 * Checks what NodeProbe reports about a node: the seconds until a valid answer, or nothing. A fake
 * node in manual mode hands the test a session, and the test plays the server by reading the
 * request, writing bytes and closing. The completion can come in on another thread, so it is
 * collected in a shared Outcome that the test waits for. Deadlines and measured times run on
 * virtual time, moved with advance(); the real sleeps just leave room for a call that must not
 * come. The second fixture probes a node with a domain name.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <mutex>
#include <thread>

#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/controlplane/node_probe.hpp"
#include "shared/controlplane/node_site.hpp"
#include "devservice/peers/fake_node.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;

Date realNow() {
    using namespace std::chrono;
    return Date::fromUnix(std::floor(duration<double>(system_clock::now().time_since_epoch()).count()));
}

// No Content-Length, so the body ends where the connection does. That is why a test must close the
// session to get a measurement before the deadline.
const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n";

// One probe's outcome, as the completion delivered it.
struct Outcome {
    std::mutex mutex;
    // One entry per call, so a second report shows up in the count. An empty entry is a report
    // without a measurement.
    std::vector<std::optional<double>> calls;
    // Means something once a call has come in: it starts true and is cleared by a call that
    // arrives off the queue.
    bool onProbeQueue = true;

    std::size_t count() {
        std::lock_guard lock(mutex);
        return calls.size();
    }
    std::optional<double> wait() {
        // Waits without holding the lock, which the completion needs to deliver and count() takes
        // itself; one thread must not lock a std::mutex twice.
        if (!test::waitUntil([&] { return count() > 0; })) throw std::runtime_error("no completion");
        std::lock_guard lock(mutex);
        return calls.front();
    }
};

class NodeProbeTest : public ::testing::Test {
public:
    // The order of these members matters: the runtime is built from the clock and the queue from
    // the runtime.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(realNow());
    Runtime runtime{2, time};
    SerialQueue queue{runtime, "Quillmere.UIProbe.test"};
    test::FakeNode node{manualNode()};

    static test::FakeNodeOptions manualNode(std::optional<test::TestCertificate> certificate = std::nullopt) {
        test::FakeNodeOptions options;
        options.certificate = std::move(certificate);
        options.script = test::FakeNodeScript::manual();
        return options;
    }

    // Stops the runtime while the queue, the node and the clock still exist; the members go away
    // after TearDown.
    void TearDown() override { runtime.stop(); }

    VPNNode target() const {
        VPNNode n;
        n.id = "probe-node";
        n.host = node.address();
        n.port = node.port();
        n.certificate = node.certificate().der;
        n.state = "active";
        return n;
    }

    std::shared_ptr<NodeProbe> start(const VPNNode& n, std::shared_ptr<Outcome> outcome) {
        auto probe = NodeProbe::create(queue, runtime.sharedClock());
        // The completion shares ownership of the Outcome, so a late call finds it even when the
        // test has moved on. The caller must keep the returned probe, because dropping it ends the
        // probe. The last argument is the deadline, 3 seconds of virtual time.
        probe->start(n, [outcome, q = queue](std::optional<double> seconds) {
            std::lock_guard lock(outcome->mutex);
            if (!q.isCurrent()) outcome->onProbeQueue = false;
            outcome->calls.push_back(seconds);
        }, 3);
        return probe;
    }

    // Probes the fake node, which answers `answer` and closes.
    std::optional<double> probeAnswer(const std::string& answer) {
        auto outcome = std::make_shared<Outcome>();
        auto probe = start(target(), outcome);
        auto session = node.nextSession();
        session->request();
        session->write(answer);
        session->close();
        auto result = outcome->wait();
        EXPECT_TRUE(outcome->onProbeQueue);
        return result;
    }
};

TEST_F(NodeProbeTest, OnlyTheAnswerOfANodeYieldsSeconds) {
    const std::string text(NodeSite::testNodeText);
    const std::string marker(NodeSite::siteMarker);
    const std::string page = "<html><head><title>x</title>" + marker + "</head><body>hello</body></html>";
    struct Case {
        const char* name;
        std::string answer;
        bool measured;
    };
    // Bare text has to match to the byte, while a marker is enough even after other text or amid
    // invalid UTF-8. The status line must be HTTP/1.1 with 200 and a space after it. The size
    // limit counts the headers too: `ok`, page and padding add up to 8192 in one row and to 8193
    // in the next.
    const std::vector<Case> cases = {
        {"test-node text", ok + text, true},
        {"CR before the line feed", ok + text.substr(0, 17) + "\r\n", false},
        {"one byte more", ok + text + "x", false},
        {"one byte more but the marker", ok + text + marker, true},
        {"page with the marker", ok + page, true},
        {"HTTP/1.0", "HTTP/1.0 200 OK\r\n\r\n" + text, false},
        {"204", "HTTP/1.1 204 No Content\r\n\r\n" + text, false},
        {"no space after the status", "HTTP/1.1 200\r\n\r\n" + text, false},
        {"no empty line", "HTTP/1.1 200 OK\r\n" + text, false},
        {"8,192 bytes", ok + page + std::string(8192 - ok.size() - page.size(), ' '), true},
        {"8,193 bytes", ok + page + std::string(8193 - ok.size() - page.size(), ' '), false},
        {"invalid UTF-8 around the marker", ok + "\xff\xfe" + marker + "\xc3", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(probeAnswer(c.answer).has_value(), c.measured);
    }
}

TEST_F(NodeProbeTest, SendsOneGetWithTheAddressAndMeasuresInUptime) {
    auto outcome = std::make_shared<Outcome>();
    auto probe = start(target(), outcome);
    auto session = node.nextSession();
    EXPECT_EQ(session->request(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(session->offeredProtocols(), std::vector<std::string>{"http/1.1"});
    EXPECT_FALSE(session->serverName());  // no SNI for an address
    // The test moves the clock just here, between request and answer, so the result is 1.25. That
    // value has an exact binary form, which allows a comparison for equality.
    time->advance(1.25);
    session->write(ok + std::string(NodeSite::testNodeText));
    session->close();
    EXPECT_EQ(outcome->wait(), 1.25);
}

TEST_F(NodeProbeTest, NodeThatNeverClosesEndsAtTheDeadline) {
    auto outcome = std::make_shared<Outcome>();
    auto probe = start(target(), outcome);
    auto session = node.nextSession();
    session->request();
    session->write(ok + std::string(NodeSite::testNodeText));
    // 2.9 of the 3 seconds: too early for a report, although a full answer is there. The 0.1 added
    // below reaches the deadline, which ends the probe without a value and closes the connection.
    time->advance(2.9);
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(outcome->count(), 0u);
    time->advance(0.1);
    EXPECT_EQ(outcome->wait(), std::nullopt);
    EXPECT_TRUE(session->waitClientClosed());
}

// Cancelled, or dropped by its owner, while the node holds the answer back:
// the node sees the connection close at once, and the probe never reports.
TEST_F(NodeProbeTest, ACancelledOrDroppedProbeClosesItsConnectionAtOnce) {
    for (const bool drop : {false, true}) {
        SCOPED_TRACE(drop ? "dropped" : "cancelled");
        auto outcome = std::make_shared<Outcome>();
        auto probe = start(target(), outcome);
        auto session = node.nextSession();
        session->request();
        if (drop) {
            probe.reset();
        } else {
            probe->cancel();
            probe->cancel();  // a second time does nothing more
        }
        EXPECT_TRUE(session->waitClientClosed(2s));
        time->advance(5);  // past the deadline
        std::this_thread::sleep_for(50ms);
        EXPECT_EQ(outcome->count(), 0u);
    }
}

TEST_F(NodeProbeTest, NodeWithAnotherCertificateIsNotMeasured) {
    VPNNode n = target();
    test::CertificateOptions other;
    // This certificate names the address the probe connects to, so the refusal comes from its
    // being another certificate than the node's.
    other.ipAddresses = {"127.0.0.1"};
    n.certificate = test::makeSelfSigned(other).der;
    auto outcome = std::make_shared<Outcome>();
    auto probe = start(n, outcome);
    EXPECT_EQ(outcome->wait(), std::nullopt);
}

TEST_F(NodeProbeTest, UnusableCertificateOrPortEndsAtOnceOnTheCallersThread) {
    for (auto broken : {std::function<void(VPNNode&)>([](VPNNode& n) { n.certificate = toBytes("not DER"); }),
                        std::function<void(VPNNode&)>([](VPNNode& n) { n.port = 0; })}) {
        VPNNode n = target();
        broken(n);
        auto outcome = std::make_shared<Outcome>();
        auto probe = start(n, outcome);
        ASSERT_EQ(outcome->count(), 1u);  // already, before start returned
        EXPECT_EQ(outcome->calls[0], std::nullopt);
        EXPECT_FALSE(outcome->onProbeQueue);
    }
    EXPECT_EQ(node.connectionsAccepted(), 0u);
}

// A completion that races the deadline: the answer and the deadline arrive
// together, and the probe still reports once.
TEST_F(NodeProbeTest, CompletionRunsOnceWhenDeadlineAndLastBytesRace) {
    // Which side wins can differ from round to round, hence several rounds and no check of the
    // result: seconds and no value are both right.
    for (int round = 0; round < 10; ++round) {
        auto outcome = std::make_shared<Outcome>();
        auto probe = start(target(), outcome);
        auto session = node.nextSession();
        session->request();
        // Leaves one millisecond to the deadline: 2.999 + 0.001 = 3. The other thread writes and
        // closes while this one takes that last step.
        time->advance(2.999);
        auto closer = std::async(std::launch::async, [&] {
            session->write(ok + std::string(NodeSite::testNodeText));
            session->close();
        });
        time->advance(0.001);
        closer.get();
        outcome->wait();
        // Lets work already queued run out, so a second completion would be in `calls` before the
        // count is read.
        test::drainQueue(queue, 3);
        std::this_thread::sleep_for(5ms);
        EXPECT_EQ(outcome->count(), 1u);
    }
}

class NodeProbeDomainTest : public ::testing::Test {
protected:
    static test::CertificateOptions authority() {
        test::CertificateOptions options;
        options.commonName = "Quillmere Probe CA";
        options.isCA = true;
        return options;
    }
    static test::CertificateOptions named() {
        test::CertificateOptions options;
        options.dnsNames = {"node.quillmere.test"};
        return options;
    }
    test::TestCertificate ca = test::makeSelfSigned(authority());
    test::TestCertificate leaf = test::makeSigned(named(), ca);
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(realNow());
    Runtime runtime{2, time};
    SerialQueue queue{runtime, "probe"};
    test::FakeNode node{NodeProbeTest::manualNode(leaf)};

    void TearDown() override { runtime.stop(); }

    // `request` and `sni` go together: with `request` set, `sni` is dereferenced too. Without them
    // the node sends no answer, which suits a probe expected to end by itself.
    std::optional<double> probe(const Bytes& keyPin, std::string* request = nullptr,
                                std::optional<std::string>* sni = nullptr) {
        VPNNode n;
        n.id = "domain-node";
        n.host = node.address();
        n.port = node.port();
        n.certificate = test::makeSelfSigned({}).der;  // not used with a domain identity
        n.state = "active";
        n.serverName = "node.quillmere.test";
        n.tlsCertificate = keyPin;
        auto done = std::make_shared<std::promise<std::optional<double>>>();
        auto future = done->get_future();
        // The test CA takes the place of the system's roots, so `leaf` passes the normal chain
        // check.
        auto p = NodeProbe::create(queue, runtime.sharedClock(), {}, TrustAnchors::certificates({ca.der}));
        p->start(n, [done](std::optional<double> seconds) { done->set_value(seconds); }, 3);
        if (request) {
            auto session = node.nextSession();
            *request = session->request();
            *sni = session->serverName();
            session->write(ok + std::string(NodeSite::testNodeText));
            session->close();
        }
        return test::awaitFuture(future);
    }
};

TEST_F(NodeProbeDomainTest, DomainIdentityIsTrustedByTheSystemAndItsKeyPin) {
    std::string request;
    std::optional<std::string> sni;
    EXPECT_TRUE(probe(leaf.der, &request, &sni).has_value());
    // The connection goes to an address, but Host and SNI carry the server name.
    EXPECT_NE(request.find("\r\nHost: node.quillmere.test\r\n"), std::string::npos);
    EXPECT_EQ(sni, "node.quillmere.test");

    // Trusted by the system, but not the pinned key.
    EXPECT_EQ(probe(test::makeSigned(named(), ca).der), std::nullopt);
}

}  // namespace
}  // namespace qm
