#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/crypto_error.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "devservice/peers/fake_node.hpp"
#include "tests/support/wait.hpp"
#include "tunnel/transport/tunnel_transport.hpp"

namespace qm {
namespace {

using namespace std::chrono_literals;
using test::FakeNode;
using test::FakeNodeScript;

// Letters, digits, minus and underscore at a length within the accepted 32 to 128, so it passes
// the token check. The configuration test appends a newline to this same value to get a refused
// one.
const std::string token = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";  // 43 characters
// Expected in two places: a 402 answer to the upgrade, and a traffic_exhausted message arriving
// after the welcome. Both carry error code 3.
const std::string trafficText = "Трафик закончился. Докупи пакет трафика, чтобы снова подключиться.";

// Builds the whole request byte for byte, since the tests compare it as one string. Header order
// matters here, and the catalog header is present just when the transport has an onCatalog
// callback.
std::string requestFor(const std::string& host, bool catalog) {
    return "POST /v1/tunnel HTTP/1.1\r\n"
           "Host: " + host + "\r\n"
           "Authorization: Bearer " + token + "\r\n"
           "Connection: Upgrade\r\n"
           "Upgrade: ostavpn/1\r\n"
           "X-Osta-Split-DNS: 1\r\n"
           "X-Osta-Domain-Limit: 256\r\n" +
           std::string(catalog ? "X-Osta-Catalog: 1\r\n" : "") +
           "Content-Length: 0\r\n"
           "\r\n";
}

// Joins pieces into one buffer so that a test can hand several frames to a single write and
// exercise parsing of more than one frame per read.
Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Everything a transport reports, recorded from its queue.
struct Recorder {
    // Guards the fields below: callbacks fill them on the transport's queue while the test thread
    // reads them. It is mutable so that the const readers can lock it.
    mutable std::mutex mutex;
    // One line per welcome, policy, packet, catalog or failure in arrival order, which lets a test
    // check ordering across different callbacks. Diagnostics, addresses and sent bytes are kept
    // out of it, so tests can wait for an exact event count.
    std::vector<std::string> events;
    std::vector<Error> failures;
    std::vector<TunnelWelcome> welcomes;
    // The addresses the connection reached, each marked when a welcome came first.
    std::vector<std::string> addresses;
    std::vector<TunnelPolicyUpdate> policies;
    std::vector<Bytes> packets;
    std::vector<Bytes> catalogs;
    std::vector<std::string> diagnostics;
    // Sum of the amounts passed to onSentBytes. These count packet payload without the 4-byte
    // length prefix, so 261 packets of 1,000 bytes give 261,000.
    std::int64_t sentBytes = 0;

    // Must run before connect, or early events are lost and the catalog header is left out of the
    // request. The callbacks hold a plain pointer to this recorder, so it has to outlive any
    // callback the transport can still deliver.
    void attach(TunnelTransport& transport, bool withCatalog = true) {
        transport.onDiagnostic = [this](const std::string& line) { add([&] { diagnostics.push_back(line); }); };
        transport.onRemoteAddress = [this](const std::string& address) {
            // The check of welcomes happens inside add, under the lock, so the suffix reflects the
            // real order of the two callbacks.
            add([&] { addresses.push_back(address + (welcomes.empty() ? "" : " after a welcome")); });
        };
        transport.onWelcome = [this](const TunnelWelcome& welcome) {
            add([&] {
                welcomes.push_back(welcome);
                events.push_back("welcome");
            });
        };
        transport.onPolicy = [this](const TunnelPolicyUpdate& update) {
            add([&] {
                policies.push_back(update);
                events.push_back("policy " + std::to_string(update.revision));
            });
        };
        transport.onPacket = [this](Bytes packet) {
            add([&] {
                // The size is taken before the packet is moved from on the next line.
                events.push_back("packet " + std::to_string(packet.size()));
                packets.push_back(std::move(packet));
            });
        };
        transport.onSentBytes = [this](std::int64_t bytes) { add([&] { sentBytes += bytes; }); };
        transport.onFailure = [this](const Error& error) {
            add([&] {
                failures.push_back(error);
                events.push_back("failure " + error.text());
            });
        };
        // Leaving onCatalog unset is itself a test input: the transport then sends its request
        // without the catalog header.
        if (withCatalog) {
            transport.onCatalog = [this](Bytes catalog) {
                add([&] {
                    catalogs.push_back(std::move(catalog));
                    events.push_back("catalog");
                });
            };
        }
    }

    template <class F>
    void add(F&& change) {
        // The mutex is not recursive, so a change passed here must not call add or read again.
        std::lock_guard lock(mutex);
        change();
    }
    template <class F>
    auto read(F&& view) const {
        // The plain auto return type drops references, so whatever the view returns is copied out
        // before the lock is released.
        std::lock_guard lock(mutex);
        return view();
    }
    // Evaluates the condition under the lock on each poll. The condition must therefore touch the
    // fields directly; calling read, failureCount or failure inside it would lock the same mutex
    // twice.
    bool waitFor(const std::function<bool()>& condition) const {
        return test::waitUntil([&] { return read(condition); });
    }
    std::size_t failureCount() const {
        return read([&] { return failures.size(); });
    }
    // The one failure of the attempt; a second one (or none) fails the test.
    Error failure() const {
        EXPECT_TRUE(waitFor([&] { return !failures.empty(); })) << "no failure reported";
        // Real time, not virtual: it gives a wrongly repeated failure a chance to arrive before
        // the count is checked.
        std::this_thread::sleep_for(30ms);
        return read([&] {
            EXPECT_EQ(failures.size(), 1u);
            // Returns a placeholder error when nothing was reported, so the caller's own checks
            // fail with a message instead of reading the front of an empty vector.
            return failures.empty() ? Error("none", 0, "no failure") : failures.front();
        });
    }
};

// Members are built in declaration order and depend on it: the runtime takes the clock, and the
// transport takes the runtime. Tests that need a different stream or nonce source replace the
// transport before connecting.
class TransportTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    FakeNode node;
    std::shared_ptr<TunnelTransport> transport = TunnelTransport::create(runtime);
    Recorder record;

    // Runs before the members are destroyed. The recorder is declared last and so goes first,
    // while the transport's callbacks still point at it, which is why the transport is stopped
    // here.
    void TearDown() override { transport->stop(); }

    // Pins the node's own certificate and gives no server name or key pin, so the node is
    // identified by that certificate alone.
    void connect(std::optional<std::uint16_t> quicPort = std::nullopt) {
        transport->connect(quicPort, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                           std::nullopt);
    }

    // A further attempt to the node as it is scripted now, seen by `seen`.
    std::shared_ptr<TunnelTransport> attemptTo(Recorder& seen) {
        // The caller keeps the returned pointer for as long as the attempt should live, and
        // declares its recorder before it so that the recorder is destroyed later.
        auto attempt = TunnelTransport::create(runtime);
        seen.attach(*attempt);
        attempt->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                         std::nullopt);
        return attempt;
    }

    // Attaches, connects and returns once the welcome has been recorded. On return the transport
    // is ready for packets and pings, and the returned session is the node's end of the same
    // connection.
    std::shared_ptr<test::FakeNodeSession> connectAndWelcome() {
        record.attach(*transport);
        connect();
        auto session = node.nextSession();
        EXPECT_TRUE(record.waitFor([&] { return !record.welcomes.empty(); }));
        return session;
    }

    // Runs a completion-taking operation and waits for its answer.
    std::optional<Error> sendAndWait(std::vector<Bytes> packets) {
        // The promise lives on this stack frame and the completion refers to it, so the function
        // has to wait for the answer before returning. An empty optional means success, which is
        // why callers write EXPECT_FALSE around the call.
        std::promise<std::optional<Error>> done;
        auto future = done.get_future();
        transport->send(std::move(packets), [&](const std::optional<Error>& error) { done.set_value(error); });
        return test::awaitFuture(future);
    }
    // Takes the same list as sendAndWait but packs it into a TunnelPacketBatch, so both send paths
    // can be given identical input and compared.
    std::optional<Error> sendBatchAndWait(const std::vector<Bytes>& packets) {
        TunnelPacketBatch batch;
        for (const auto& packet : packets) batch.add(packet);
        std::promise<std::optional<Error>> done;
        auto future = done.get_future();
        transport->sendBatch(std::move(batch), [&](const std::optional<Error>& error) { done.set_value(error); });
        return test::awaitFuture(future);
    }
    std::string name() {
        std::promise<std::string> done;
        auto future = done.get_future();
        transport->transportName([&](std::string value) { done.set_value(value); });
        return test::awaitFuture(future);
    }
    std::map<std::string, std::int64_t> metrics() {
        std::promise<std::map<std::string, std::int64_t>> done;
        auto future = done.get_future();
        transport->metrics([&](auto values) { done.set_value(values); });
        return test::awaitFuture(future);
    }
    bool confirmPath() {
        std::promise<bool> done;
        auto future = done.get_future();
        transport->confirmPathAfterNetworkChange([&](bool value) { done.set_value(value); });
        return test::awaitFuture(future);
    }
    // Lets work already posted to the transport's queue run.
    void settle() { name(); }
    // Waits until no ping is in flight (its pong has been read).
    void waitPingAnswered() {
        // An ASSERT in a helper returns from the helper only; the calling test carries on after a
        // timeout, though it is marked as failed.
        ASSERT_TRUE(test::waitUntil([&] { return metrics().at("ping_pending") == 0; }));
    }
};

TEST_F(TransportTest, UpgradesWithTheExactRequestAndDeliversTheWelcomeOnce) {
    // Read before connecting: the counters already exist with zero values. There is no
    // last_pong_ms entry, which appears only once a pong has been received.
    EXPECT_EQ(metrics(), (std::map<std::string, std::int64_t>{{"active_transports", 0},
                                                              {"last_rx_ms", 0},
                                                              {"pending_packets", 0},
                                                              {"pending_send_bytes", 0},
                                                              {"ping_pending", 0}}));
    auto session = connectAndWelcome();
    EXPECT_EQ(session->request(), requestFor("127.0.0.1", true));
    // Connecting by address without a server name sends no SNI.
    EXPECT_FALSE(session->serverName());
    EXPECT_EQ(session->offeredProtocols(), std::vector<std::string>{"http/1.1"});
    record.read([&] {
        ASSERT_EQ(record.welcomes.size(), 1u);
        EXPECT_EQ(record.welcomes[0].ipv4, "10.77.0.2");
        EXPECT_EQ(record.welcomes[0].routes.size(), 2u);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the byte count after the prefix is left open.
        EXPECT_EQ(record.diagnostics.front().rfind("control received bytes=", 0), 0u);
        // The address the connection reached, told just before the welcome.
        EXPECT_EQ(record.addresses, std::vector<std::string>{"127.0.0.1"});
    });
    EXPECT_EQ(name(), "tls");
    EXPECT_FALSE(confirmPath());
    const auto values = metrics();
    EXPECT_EQ(values.at("active_transports"), 1);
    // The welcome does not count as a pong, so the entry is still absent on a live connection.
    EXPECT_EQ(values.count("last_pong_ms"), 0u);

    // Without a catalog callback the node is not asked for catalogs.
    auto plain = TunnelTransport::create(runtime);
    // A separate recorder keeps the second connection's welcome apart from the first, which is
    // still open.
    Recorder plainRecord;
    plainRecord.attach(*plain, false);
    plain->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, "node.example",
                   std::nullopt);
    auto plainSession = node.nextSession();
    EXPECT_EQ(plainSession->request(), requestFor("127.0.0.1", false));
    // The server name goes out as SNI; Host carries the address when the node
    // has no domain certificate.
    EXPECT_EQ(plainSession->serverName(), "node.example");
    EXPECT_TRUE(plainRecord.waitFor([&] { return plainRecord.welcomes.size() == 1; }));
    plain->stop();
}

// With a key pin present the server name becomes the node's identity: it goes into both SNI and
// Host, and the chain is checked against trust anchors. Here the anchors are replaced by the test
// root, so the system store plays no part.
TEST_F(TransportTest, DomainIdentityUsesSystemTrustAndTheKeyPin) {
    test::CertificateOptions caOptions;
    caOptions.isCA = true;
    caOptions.commonName = "Quillmere Test Root";
    const auto ca = test::makeSelfSigned(caOptions);
    test::CertificateOptions leafOptions;
    leafOptions.dnsNames = {"node.quillmere.test"};
    const auto leaf = test::makeSigned(leafOptions, ca);
    test::FakeNodeOptions options;
    options.certificate = leaf;
    FakeNode domainNode(options);

    struct Case {
        Bytes keyPin;
        std::string expected;  // "" when welcomed
    };
    test::CertificateOptions otherOptions;
    otherOptions.dnsNames = {"node.quillmere.test"};
    // The node presents the same leaf in both cases, and the first is welcomed, so its chain and
    // name are in order. The second case pins another certificate from the same root with the same
    // name, which leaves the pin as the sole reason for refusal.
    const Case cases[] = {
        {leaf.der, ""},
        {test::makeSigned(otherOptions, ca).der, "Не удалось проверить сертификат сервера"},
    };
    for (const auto& c : cases) {
        auto attempt = TunnelTransport::create(runtime, {}, {}, TrustAnchors::certificates({ca.der}));
        Recorder seen;
        seen.attach(*attempt);
        // The pinned certificate must still be a certificate; the domain
        // identity decides the check.
        attempt->connect(std::nullopt, domainNode.address(), domainNode.port(), node.certificate().der, token,
                         "node.quillmere.test", c.keyPin);
        auto session = domainNode.nextSession();
        if (c.expected.empty()) {
            EXPECT_EQ(session->request(), requestFor("node.quillmere.test", true));
            EXPECT_EQ(session->serverName(), "node.quillmere.test");
            EXPECT_TRUE(seen.waitFor([&] { return seen.welcomes.size() == 1; }));
        } else {
            const Error error = seen.failure();
            EXPECT_TRUE(OstaError::isPermanent(error));
            EXPECT_EQ(error.text(), c.expected);
        }
        attempt->stop();
    }
}

TEST_F(TransportTest, RefusedCertificateEndsWithThePermanentCertificateText) {
    test::CertificateOptions other;
    // The expected certificate names the right address, so the refusal comes from the certificate
    // differing from the one the node presents, not from an address mismatch.
    other.ipAddresses = {"127.0.0.1"};
    record.attach(*transport);
    transport->connect(std::nullopt, node.address(), node.port(), test::makeSelfSigned(other).der, token, std::nullopt,
                       std::nullopt);
    const Error error = record.failure();
    EXPECT_TRUE(OstaError::isPermanent(error));
    EXPECT_EQ(error.text(), "Не удалось проверить сертификат сервера");
    record.read([&] {
        // The failure was awaited above, so the final diagnostic is already recorded. It states
        // how far the attempt got: over TLS, before any welcome.
        EXPECT_EQ(record.diagnostics.back(),
                  "transport failure: Не удалось проверить сертификат сервера; quic=false, welcome=false");
    });
}

TEST_F(TransportTest, BadConfigurationEndsBeforeAnyConnection) {
    struct Case {
        std::string token;
        Bytes certificate;
        std::optional<std::string> serverName;
    };
    const Bytes good = node.certificate().der;
    // Each row breaks one rule. Lengths 31 and 129 lie just outside 32 to 128; the rows with a
    // dot, a plus or a newline have a valid length and fail on the character alone. One
    // certificate is plain text and one lacks its last byte. The server name with a line break
    // would otherwise add a header line to the request.
    const Case cases[] = {
        {std::string(31, 'a'), good, std::nullopt},
        {std::string(129, 'a'), good, std::nullopt},
        {std::string(40, 'a') + ".b", good, std::nullopt},
        {std::string(40, 'a') + "+b", good, std::nullopt},
        {token + "\n", good, std::nullopt},
        {token, toBytes("not a certificate"), std::nullopt},
        {token, Bytes(good.begin(), good.end() - 1), std::nullopt},
        {token, good, "node.example\r\nX-Evil: 1"},
    };
    for (const auto& c : cases) {
        // Repeats each row with and without a QUIC port, since the configuration must be rejected
        // before either way of connecting is tried.
        for (std::optional<std::uint16_t> quicPort : {std::optional<std::uint16_t>{}, std::optional<std::uint16_t>{443}}) {
            auto attempt = TunnelTransport::create(runtime);
            Recorder seen;
            seen.attach(*attempt);
            // A key pin accompanies the server name so that the row is complete apart from the
            // line break in the name.
            attempt->connect(quicPort, node.address(), node.port(), c.certificate, c.token, c.serverName,
                             c.serverName ? std::optional<Bytes>(good) : std::nullopt);
            const Error error = seen.failure();
            EXPECT_TRUE(OstaError::isPermanent(error));
            EXPECT_EQ(error.text(), "Некорректная конфигурация доступа");
        }
    }
    EXPECT_EQ(std::string(128, 'a').size(), 128u);
    // Checked after all the attempts have failed: the errors came from local validation, and the
    // node never saw a connection.
    EXPECT_EQ(node.connectionsAccepted(), 0u);

    // The bounds themselves pass.
    for (const auto& edge : {std::string(32, 'Z'), std::string(128, '_')}) {
        auto attempt = TunnelTransport::create(runtime);
        Recorder seen;
        seen.attach(*attempt);
        attempt->connect(std::nullopt, node.address(), node.port(), good, edge, std::nullopt, std::nullopt);
        EXPECT_TRUE(seen.waitFor([&] { return seen.welcomes.size() == 1; }));
        attempt->stop();
    }
}

TEST_F(TransportTest, EachUpgradeAnswerEndsWithItsError) {
    struct Case {
        std::string answer;
        std::int64_t code;
        std::string text;
    };
    // Code 1 covers an unavailable server or a malformed answer, 2 refused access and 3 exhausted
    // traffic. The first row has status 101 but no reason phrase and is not accepted as an
    // upgrade. The last row never sends the blank line that ends the headers, so it must fail on
    // size instead of waiting for more.
    const Case cases[] = {
        {"HTTP/1.1 101\r\nUpgrade: ostavpn/1\r\n\r\n", 1, "Сервер временно недоступен"},
        {FakeNode::answer(401), 2, "Доступ отклонён или истёк"},
        {FakeNode::answer(403), 2, "Доступ отклонён или истёк"},
        {FakeNode::answer(402), 3, trafficText},
        {FakeNode::answer(500), 1, "Сервер временно недоступен"},
        {FakeNode::answer(503), 1, "Сервер временно недоступен"},
        {"SSH-2.0-OpenSSH\r\n\r\n", 1, "Сервер временно недоступен"},
        {"HTTP/1.1 101 Switching Protocols\r\n" + std::string(8300, 'x'), 1, "Некорректный ответ сервера"},
    };
    for (const auto& c : cases) {
        FakeNodeScript script;
        script.answer = c.answer;
        // The script has to be in place before the attempt connects, because the node answers from
        // it.
        node.setScript(script);
        Recorder seen;
        auto attempt = attemptTo(seen);
        const Error error = seen.failure();
        // The start of the answer is printed with a mismatch to show which row failed.
        EXPECT_EQ(error.domain(), "com.quillmere.tunnel") << c.answer.substr(0, 20);
        EXPECT_EQ(error.code(), c.code) << c.answer.substr(0, 20);
        EXPECT_EQ(error.text(), c.text) << c.answer.substr(0, 20);
    }
}

TEST_F(TransportTest, NoWelcomeWithinTwentySecondsTimesOut) {
    // The manual script leaves the writing to the test, which here sends an answer and no welcome.
    node.setScript(FakeNodeScript::manual());
    record.attach(*transport);
    connect();
    auto session = node.nextSession();
    session->request();
    session->write(FakeNode::answer(101));
    // Waits until the answer has been read before moving the clock. This shows that a successful
    // upgrade alone does not satisfy the deadline: the welcome itself has to arrive.
    ASSERT_TRUE(record.waitFor([&] { return !record.diagnostics.empty(); }));
    // Stops just short of the limit; the further 0.1 second brings the total to 20 and triggers
    // the timeout.
    time->advance(19.9);
    EXPECT_EQ(record.failureCount(), 0u);
    time->advance(0.1);
    const Error error = record.failure();
    EXPECT_TRUE(OstaError::isMessage(error));
    EXPECT_EQ(error.text(), "Сервер не ответил вовремя");
    EXPECT_TRUE(session->waitClientClosed());
}

TEST_F(TransportTest, FirstFrameMustBeAValidWelcome) {
    struct Case {
        Bytes afterAnswer;
        std::string domain;
        std::string text;  // checked when not empty
    };
    auto welcome = FakeNode::welcome();
    welcome["mtu"] = 1400;
    // An unsupported MTU is well-formed JSON and fails as a policy, while truncated text, an empty
    // frame and a pong fail as JSON. The last row is just a length prefix, 0x00008001 or 32,769,
    // and is refused without waiting for a body.
    const Case cases[] = {
        {FakeNode::frame(welcome.dump()), "com.quillmere.tunnel", "Неподдерживаемая политика сервера"},
        {FakeNode::frame("{\"version\":1"), "com.quillmere.json", ""},
        {FakeNode::frame(""), "com.quillmere.json", ""},
        {FakeNode::frame(FakeNode::pongText("x")), "com.quillmere.json", ""},
        {Bytes{0x00, 0x00, 0x80, 0x01}, "com.quillmere.tunnel", "Слишком большой пакет"},
    };
    for (const auto& c : cases) {
        FakeNodeScript script = FakeNodeScript::welcoming();
        // Replaces what the node sends after its 101 answer, so the upgrade succeeds and the
        // failure comes from the first frame.
        script.afterAnswer = {c.afterAnswer};
        node.setScript(script);
        Recorder seen;
        auto attempt = attemptTo(seen);
        const Error error = seen.failure();
        EXPECT_EQ(error.domain(), c.domain);
        if (!c.text.empty()) {
            EXPECT_EQ(error.text(), c.text);
        }
        EXPECT_TRUE(seen.read([&] { return seen.welcomes.empty(); }));
    }
}

TEST_F(TransportTest, FramesAfterTheWelcomeReachTheirCallbacksInOrder) {
    node.setScript(FakeNodeScript::manual());
    record.attach(*transport);
    connect();
    auto session = node.nextSession();
    session->request();
    const Bytes packet = FakeNode::ipPacket(1280, 7);
    // The answer, the welcome and two packets in one write.
    session->write(concat({toBytes(FakeNode::answer(101)), FakeNode::frame(FakeNode::welcomeText()),
                           FakeNode::frame(packet), FakeNode::frame(FakeNode::ipPacket(40))}));
    ASSERT_TRUE(record.waitFor([&] { return record.events.size() == 3; }));
    EXPECT_EQ(record.read([&] { return record.events; }),
              (std::vector<std::string>{"welcome", "packet 1280", "packet 40"}));
    EXPECT_EQ(record.read([&] { return record.packets[0]; }), packet);

    // A length split across writes, an empty frame, a policy and a catalog.
    const Bytes policy = FakeNode::frame(FakeNode::policy(9).dump());
    // Sends half of the 4-byte length prefix, so the transport has to keep an incomplete prefix
    // between reads.
    session->write(Bytes(policy.begin(), policy.begin() + 2));
    // A second diagnostic shows that the two bytes have been read. Without this wait both halves
    // could arrive in one read and the split would not be tested.
    ASSERT_TRUE(record.waitFor([&] { return record.diagnostics.size() == 2; }));
    const std::string catalog = FakeNode::catalogText(R"({"payload":"eyJ2IjoxfQ==","signature":"c2ln"})");
    // The empty frame adds no event, so the count goes from three to five. Before the welcome an
    // empty frame ends the attempt; afterwards it is ignored.
    session->write(concat({Bytes(policy.begin() + 2, policy.end()), FakeNode::frame(""), FakeNode::frame(catalog)}));
    ASSERT_TRUE(record.waitFor([&] { return record.events.size() == 5; }));
    record.read([&] {
        EXPECT_EQ(record.events[3], "policy 9");
        EXPECT_EQ(record.events[4], "catalog");
        // The callback gets the inner JSON text unchanged, without the message that wrapped it.
        EXPECT_EQ(toString(record.catalogs[0]), R"({"payload":"eyJ2IjoxfQ==","signature":"c2ln"})");
        EXPECT_EQ(record.policies[0].welcome.policyVersion, "services-1");
    });

    std::promise<std::optional<Error>> acknowledged;
    auto future = acknowledged.get_future();
    transport->acknowledgePolicy(9, [&](const std::optional<Error>& error) { acknowledged.set_value(error); });
    EXPECT_FALSE(test::awaitFuture(future));
    EXPECT_EQ(toString(session->nextFrame()), R"({"type":"policyAck","revision":9})");

    // The bytes that come with the close are parsed before the end is reported.
    session->write(FakeNode::frame(FakeNode::ipPacket(60)));
    session->close();
    const Error error = record.failure();
    EXPECT_EQ(error.text(), "Соединение с сервером закрыто");
    // Index 5 is the packet and the failure comes after it, so data received just before the close
    // is not lost.
    EXPECT_EQ(record.read([&] { return record.events[5]; }), "packet 60");
}

TEST_F(TransportTest, BadInputAfterTheWelcomeEndsTheAttemptWithItsError) {
    struct Case {
        Bytes bytes;
        bool close;
        std::int64_t code;
        std::string text;
    };
    const std::string badUpdate = "Некорректное обновление маршрутов";
    // After the welcome, traffic_exhausted keeps its own text and code 3, while device_limit,
    // broken JSON and a policy with revision 0 share one update error. The two length-only rows
    // cover the largest 32-bit value and 32,769. The last row announces 256 bytes and delivers 2
    // before closing.
    const Case cases[] = {
        {FakeNode::frame(FakeNode::accessErrorText("traffic_exhausted")), false, 3, trafficText},
        {FakeNode::frame(FakeNode::accessErrorText("device_limit")), false, 2, badUpdate},
        {FakeNode::frame("{garbage"), false, 2, badUpdate},
        {FakeNode::frame(R"({"type":"policy","revision":0})"), false, 2, badUpdate},
        {Bytes{0xff, 0xff, 0xff, 0xff}, false, 1, "Слишком большой пакет"},
        {Bytes{0x00, 0x00, 0x80, 0x01}, false, 1, "Слишком большой пакет"},
        // A frame cut short by the end of the stream.
        {Bytes{0x00, 0x00, 0x01, 0x00, 0x45, 0x00}, true, 1, "Соединение с сервером закрыто"},
    };
    for (const auto& c : cases) {
        Recorder seen;
        auto attempt = attemptTo(seen);
        auto session = node.nextSession();
        ASSERT_TRUE(seen.waitFor([&] { return seen.welcomes.size() == 1; }));
        session->write(c.bytes);
        if (c.close) session->close();
        const Error error = seen.failure();
        EXPECT_EQ(error.code(), c.code) << error.text();
        EXPECT_EQ(error.text(), c.text);
        // Besides reporting the error, the transport must close its side of the connection.
        EXPECT_TRUE(session->waitClientClosed());
    }
}

TEST_F(TransportTest, PacketsFlowBothWaysWithinTheSendCaps) {
    auto session = connectAndWelcome();
    std::vector<Bytes> packets;
    for (int i = 0; i < 300; ++i) packets.push_back(FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
    // One byte over the 1,280 that is accepted. Placed second, it shows that a long packet is
    // skipped and the ones behind it still go out.
    packets.insert(packets.begin() + 1, FakeNode::ipPacket(1281));  // never sent
    // Success is reported even though part of the list was dropped: exceeding the limits is not an
    // error for the caller.
    EXPECT_FALSE(sendAndWait(packets));
    // 261 frames of 1,004 bytes fit in 262,144; the rest of the call is dropped.
    ASSERT_TRUE(record.waitFor([&] { return record.packets.size() == 261; }));
    EXPECT_EQ(record.read([&] { return record.sentBytes; }), 261000);
    record.read([&] {
        // Matching by index proves both the order and the skip. The fill value wraps at 256, so
        // packets 256 to 260 repeat the values 0 to 4.
        for (std::size_t i = 0; i < 261; ++i) EXPECT_EQ(record.packets[i], FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
    });
    EXPECT_EQ(session->framesReceived(), 261u);

    // An empty call is one empty send that completes normally.
    EXPECT_FALSE(sendAndWait({}));
    EXPECT_EQ(record.read([&] { return record.sentBytes; }), 261000);
    EXPECT_EQ(metrics().at("pending_send_bytes"), 0);
}

TEST_F(TransportTest, ABatchGoesOutLikeTheListOfItsPackets) {
    auto session = connectAndWelcome();
    // Past the limits: the long packet is skipped and the send ends at the cap.
    std::vector<Bytes> packets;
    for (int i = 0; i < 300; ++i) packets.push_back(FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
    packets.insert(packets.begin() + 1, FakeNode::ipPacket(1281));
    EXPECT_FALSE(sendBatchAndWait(packets));
    ASSERT_TRUE(record.waitFor([&] { return record.packets.size() == 261; }));
    EXPECT_EQ(record.read([&] { return record.sentBytes; }), 261000);
    // Within them: the frames go as they are.
    const std::vector<Bytes> small = {FakeNode::ipPacket(20, 1), FakeNode::ipPacket(1280, 2), FakeNode::ipPacket(64, 3)};
    EXPECT_FALSE(sendBatchAndWait(small));
    ASSERT_TRUE(record.waitFor([&] { return record.packets.size() == 264; }));
    EXPECT_EQ(record.read([&] { return record.sentBytes; }), 261000 + 20 + 1280 + 64);
    record.read([&] {
        for (std::size_t i = 0; i < 261; ++i) EXPECT_EQ(record.packets[i], FakeNode::ipPacket(1000, static_cast<std::uint8_t>(i)));
        // The first 261 entries belong to the earlier batch; the remainder must equal the small
        // list in content and order.
        EXPECT_EQ(std::vector<Bytes>(record.packets.begin() + 261, record.packets.end()), small);
    });
    EXPECT_EQ(session->framesReceived(), 264u);
    EXPECT_FALSE(sendBatchAndWait({}));
    EXPECT_EQ(metrics().at("pending_send_bytes"), 0);
}

// A TLS stream whose sends can be held back, like a link that stops draining:
// the bytes are not written and the sends do not complete until it is let go.
class HoldingStream final : public ByteStream {
public:
    explicit HoldingStream(std::shared_ptr<ByteStream> inner) : inner_(std::move(inner)) {}

    // Atomic because the test thread switches it on while sends are being made from the
    // transport's side.
    std::atomic<bool> holding{false};

    void setStateHandler(StateHandler handler) override { inner_->setStateHandler(std::move(handler)); }
    void setViabilityHandler(ViabilityHandler handler) override { inner_->setViabilityHandler(std::move(handler)); }
    void start() override { inner_->start(); }
    void send(Bytes bytes, SendCompletion completion) override {
        if (holding) {
            // Keeps the completion and discards the bytes. The sender sees a send that has neither
            // succeeded nor failed until cancel answers it.
            held_.push_back(std::move(completion));
        } else {
            inner_->send(std::move(bytes), std::move(completion));
        }
    }
    void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) override {
        inner_->receive(minimum, maximum, std::move(completion));
    }
    void cancel() override {
        inner_->cancel();
        // The list is moved out and cleared before any completion runs, so a completion that calls
        // back into this stream cannot change the vector being iterated. Each held completion is
        // thereby answered once.
        auto held = std::move(held_);
        held_.clear();
        for (auto& completion : held) completion(cancelledError());
    }
    std::optional<TrustDecision> trustDecision() const override { return inner_->trustDecision(); }

private:
    std::shared_ptr<ByteStream> inner_;
    std::vector<SendCompletion> held_;
};

// A welcomed transport over a HoldingStream that holds every send from then on.
class HeldSendTest : public TransportTest {
protected:
    std::shared_ptr<test::FakeNodeSession> connectThenHold() {
        // Supplies the stream factory so that the test keeps a handle to the link the transport
        // uses. It replaces the fixture's transport, which has not been connected yet.
        transport = TunnelTransport::create(runtime, [this](const SerialQueue& queue, TlsStreamParameters parameters) {
            link = std::make_shared<HoldingStream>(TlsStream::create(queue, std::move(parameters)));
            return link;
        });
        auto session = connectAndWelcome();
        // Switched on after the welcome, because the upgrade request itself has to get through.
        link->holding = true;
        return session;
    }

    std::shared_ptr<HoldingStream> link;
};

TEST_F(HeldSendTest, SendsPastTheCapAreDroppedAndAStalledSendFails) {
    auto session = connectThenHold();

    std::vector<Bytes> packets(261, FakeNode::ipPacket(1000));
    std::promise<std::optional<Error>> first;
    auto firstDone = first.get_future();
    transport->send(packets, [&](const std::optional<Error>& error) { first.set_value(error); });
    // The next batch would pass 262,144 bytes in flight: success at once, nothing sent.
    EXPECT_FALSE(sendAndWait({FakeNode::ipPacket(100)}));
    EXPECT_EQ(metrics().at("pending_send_bytes"), 262044);
    // A short wait in real time confirms that the first send is still unanswered before the clock
    // moves.
    EXPECT_EQ(firstDone.wait_for(20ms), std::future_status::timeout);

    // The stall limit is 10 seconds: nothing is reported at 9.9, and the next 0.1 ends the
    // attempt.
    time->advance(9.9);
    EXPECT_EQ(record.failureCount(), 0u);
    time->advance(0.1);
    EXPECT_EQ(record.failure().text(), "Передача пакетов зависла");
    // The stalled send still answers its caller, once, with the end.
    const auto error = test::awaitFuture(firstDone);
    ASSERT_TRUE(error);
    // The caller of the send gets the general end-of-tunnel error, while onFailure carries the
    // specific reason.
    EXPECT_EQ(error->text(), "Туннель отключён");
    // Bytes count as sent on completion, not when handed to the stream, so a stalled send adds
    // nothing.
    EXPECT_EQ(record.read([&] { return record.sentBytes; }), 0);
    EXPECT_EQ(session->framesReceived(), 0u);
}

TEST_F(HeldSendTest, ABatchPastTheCapOfBytesInFlightIsDropped) {
    auto session = connectThenHold();
    // 261 frames of 1,004 bytes are in flight; one more frame would pass the cap.
    transport->sendBatch([] {
        TunnelPacketBatch batch;
        for (int i = 0; i < 261; ++i) batch.add(FakeNode::ipPacket(1000));
        return batch;
    }(), {});
    EXPECT_FALSE(sendBatchAndWait({FakeNode::ipPacket(100)}));
    EXPECT_EQ(metrics().at("pending_send_bytes"), 262044);
    transport->stop();
    // Lets the stop and the cancelled send finish on the queue while the fixture's members are
    // still alive.
    test::drainQueue(transport->queue());
}

TEST_F(HeldSendTest, ASendInFlightWhenTheOwnerStopsIsStillAnswered) {
    connectThenHold();
    std::promise<std::optional<Error>> sent;
    auto sentDone = sent.get_future();
    transport->send({FakeNode::ipPacket(500)}, [&](const std::optional<Error>& error) { sent.set_value(error); });
    // Returns once the send has been handed to the stream, so the stop below meets a send that is
    // truly in flight.
    settle();
    transport->stop();
    const auto error = test::awaitFuture(sentDone);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->text(), "Туннель отключён");
    // A stop by the owner answers the pending send but is not reported as a failure.
    EXPECT_EQ(record.failureCount(), 0u);
}

TEST_F(TransportTest, ALostNetworkPathEndsTheAttempt) {
    std::shared_ptr<TlsStream> tls;
    transport = TunnelTransport::create(runtime, [&](const SerialQueue& queue, TlsStreamParameters parameters) {
        // Keeps the concrete stream so that the test can signal the path loss itself, without a
        // real network change.
        tls = TlsStream::create(queue, std::move(parameters));
        return tls;
    });
    auto session = connectAndWelcome();
    tls->pathLost();
    const Error error = record.failure();
    EXPECT_TRUE(OstaError::isMessage(error));
    EXPECT_EQ(error.text(), "Сеть изменилась");
    EXPECT_TRUE(session->waitClientClosed());
}

TEST_F(TransportTest, PingIsSharedAnsweredOrFailsTheTransport) {
    auto session = connectAndWelcome();
    std::vector<std::string> order;
    std::mutex orderMutex;
    std::promise<void> both;
    auto bothDone = both.get_future();
    // Both calls are made in one go on the transport's queue, so the second
    // meets the first in flight.
    transport->queue().post([&] {
        transport->ping([&](const std::optional<Error>& error) {
            std::lock_guard lock(orderMutex);
            order.push_back(error ? "first failed" : "first");
        });
        transport->ping([&](const std::optional<Error>& error) {
            std::lock_guard lock(orderMutex);
            order.push_back(error ? "second failed" : "second");
            // Set after the push, so once the future is ready the test thread can read the order
            // without taking the lock.
            both.set_value();
        });
    });
    test::awaitFuture(bothDone);
    EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
    const Bytes ping = session->nextFrame();
    EXPECT_EQ(toString(ping).substr(0, 24), R"({"type":"ping","nonce":")");
    // The JSON before the nonce is 24 bytes, the nonce 36 and the closing quote and brace 2, which
    // makes 62.
    EXPECT_EQ(ping.size(), 62u);  // one ping, with a 36-character nonce
    settle();
    // Two callers were answered but one frame was sent, so the second call joined the ping already
    // in flight.
    EXPECT_EQ(session->framesReceived(), 1u);
    EXPECT_TRUE(metrics().count("last_pong_ms"));

    // A pong for another nonce changes nothing; no pong within 8 seconds fails.
    session->setAnswerPings(false);
    std::promise<std::optional<Error>> unanswered;
    auto unansweredDone = unanswered.get_future();
    transport->ping([&](const std::optional<Error>& error) { unanswered.set_value(error); });
    // Waits for the ping to reach the node, so both pongs below arrive while it is pending. One
    // has a different nonce and the other has none; neither may complete it.
    const std::string nonce = session->waitForPing();
    session->sendFrame(FakeNode::pongText("00000000-0000-0000-0000-000000000000"));
    session->sendFrame(R"({"type":"pong"})");
    time->advance(7.9);
    // Still pending at 7.9 seconds, so the two wrong pongs were ignored; the last 0.1 reaches the
    // limit of 8.
    EXPECT_EQ(metrics().at("ping_pending"), 1);
    time->advance(0.1);
    const Error failure = record.failure();
    EXPECT_EQ(failure.text(), "Сервер не подтвердил рабочее соединение");
    const auto pingError = test::awaitFuture(unansweredDone);
    ASSERT_TRUE(pingError);
    // The ping that ran out gets the same text as onFailure, unlike a held send, which gets the
    // general one.
    EXPECT_EQ(pingError->text(), failure.text());

    // After the end: operations answer at once.
    std::promise<std::optional<Error>> late;
    auto lateDone = late.get_future();
    transport->ping([&](const std::optional<Error>& error) { late.set_value(error); });
    EXPECT_EQ(test::awaitFuture(lateDone)->text(), "Туннель отключён");
    EXPECT_EQ(sendAndWait({FakeNode::ipPacket(40)})->text(), "Туннель отключён");
    EXPECT_EQ(name(), "stopped");
    EXPECT_EQ(metrics().at("active_transports"), 0);
}

TEST_F(TransportTest, APingWithoutRandomnessForItsNonceEndsTheAttempt) {
    // The empty second argument leaves the default stream factory in place; the nonce source
    // throws on its first use, which is the ping.
    transport = TunnelTransport::create(runtime, {}, []() -> std::string { throw CryptoError::randomUnavailable(); });
    auto session = connectAndWelcome();
    std::promise<std::optional<Error>> pinged;
    auto pingDone = pinged.get_future();
    transport->ping([&](const std::optional<Error>& error) { pinged.set_value(error); });
    const Error error = record.failure();
    EXPECT_TRUE(OstaError::isMessage(error));
    EXPECT_EQ(error.text(), "Не удалось проверить канал");
    const auto pingError = test::awaitFuture(pingDone);
    ASSERT_TRUE(pingError);
    EXPECT_EQ(pingError->text(), error.text());
    // The nonce is needed to build the message, so the failure comes before anything is written.
    EXPECT_EQ(session->framesReceived(), 0u);
}

TEST_F(TransportTest, LivenessPingsASilentNodeAndNoticesSleep) {
    auto session = connectAndWelcome();
    // While the node answers, the timer's pings keep the transport up.
    time->advance(15);
    session->waitForPing();
    waitPingAnswered();
    time->advance(15);
    session->waitForPing();
    waitPingAnswered();
    EXPECT_EQ(record.failureCount(), 0u);

    // A node that goes silent fails the transport 8 seconds after the next ping.
    session->setAnswerPings(false);
    time->advance(15);
    session->waitForPing();
    time->advance(8);
    EXPECT_EQ(record.failure().text(), "Сервер не подтвердил рабочее соединение");

    // After the machine slept past 45 seconds, the first firing reports the loss.
    auto sleeper = TunnelTransport::create(runtime);
    Recorder seen;
    seen.attach(*sleeper);
    sleeper->connect(std::nullopt, node.address(), node.port(), node.certificate().der, token, std::nullopt,
                     std::nullopt);
    ASSERT_TRUE(seen.waitFor([&] { return seen.welcomes.size() == 1; }));
    // Models sleep: the 50 seconds pass without the timer firing, and the next advance fires it.
    // By then the silence exceeds 45 seconds, so the loss is reported directly and no ping is
    // tried first.
    time->suspend(50);
    time->advance(15);
    EXPECT_EQ(seen.failure().text(), "Потеряна связь с сервером");
}

TEST_F(TransportTest, StopEndsEverythingWithoutACallback) {
    auto session = connectAndWelcome();
    session->setAnswerPings(false);
    std::atomic<int> pingAnswers{0};
    transport->ping([&](const std::optional<Error>&) { ++pingAnswers; });
    session->waitForPing();
    session->pauseReading();
    transport->stop();
    // A second stop must be harmless.
    transport->stop();
    EXPECT_TRUE(session->waitClientClosed());
    // Goes past the 8-second pong limit, the 15-second ping interval and the 45-second silence
    // limit, so a timer that survived the stop would show up as a failure.
    time->advance(60);
    settle();
    // A pending ping is dropped silently when the owner stops, whereas a send in flight is
    // answered with an error.
    EXPECT_EQ(pingAnswers, 0);
    EXPECT_EQ(record.failureCount(), 0u);
    EXPECT_EQ(name(), "stopped");
    EXPECT_FALSE(confirmPath());
    EXPECT_EQ(sendAndWait({FakeNode::ipPacket(40)})->text(), "Туннель отключён");

    // A transport built without a reserve channel says the path is not available.
    auto reserve = TunnelTransport::withChannels(runtime, {});
    Recorder seen;
    seen.attach(*reserve);
    // The arguments are well-formed, with a 40-character token inside the accepted range, so the
    // error is about the absent channel and not about the configuration.
    reserve->connectThroughReserve(*Url::parse("wss://127.0.0.1:9/v1/reserve"), std::string(40, 't'), "203.0.113.10",
                                   node.certificate().der, token);
    const Error error = seen.failure();
    EXPECT_TRUE(OstaError::isMessage(error));
    EXPECT_EQ(error.text(), "Резервный вход пока недоступен");
}

}  // namespace
}  // namespace qm
