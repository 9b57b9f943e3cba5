// The provider's start and connect loop on virtual time: configuration and
// catalog checks, node choice, attempts, interruptions, retries and the one
// start completion.

#include "tests/tunnel/provider/provider_fixture.hpp"

#include "platform/core/osta_error.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"
#include "shared/connectionstate/support_connection_report.hpp"

namespace qm::test {
namespace {

// The two failures most scripts use. A plain message has code 1 and is retried after a growing
// window; a permanent one has code 2 and takes the node out of the start.
const Error closed = OstaError::message("Соединение с сервером закрыто");
const Error refused = OstaError::permanent("Доступ отклонён или истёк");

// A node that offers QUIC. makeNode leaves quicPort unset, so nodes made directly are tried over
// pinned TLS.
VPNNode quicNode(std::string id, std::string host) {
    auto node = makeNode(std::move(id), std::move(host));
    node.quicPort = 8443;
    return node;
}

// Builds the host and provider by hand instead of calling start(), so the state is read before any
// start has changed it. Virtual time stands still here, which is why the diagnostic attempt can
// equal now() exactly.
TEST_F(ProviderTest, ANewProviderStartsFromItsInitialState) {
    host = std::make_shared<FakeProviderHost>(protocolWith(legacyConfiguration()), 1000);
    provider = PacketTunnelProvider::create(host, environment());
    const auto s = state();
    EXPECT_FALSE(s.transport);
    EXPECT_FALSE(s.startCompletion);
    EXPECT_FALSE(s.running);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(read([](const PacketTunnelProvider& p) { return p.packetLoop().packetReads().epoch; }), 0u);
    EXPECT_EQ(s.generation, 0);
    EXPECT_EQ(s.retries, 0);
    EXPECT_EQ(s.diagnosticAttempt, now());
    EXPECT_EQ(s.host, "");
    EXPECT_EQ(s.port, 443);
    EXPECT_EQ(s.networkClass, "unknown");
    // 36 is the length of a UUID in its hyphenated text form, so the session exists before the
    // first start.
    EXPECT_EQ(s.connectionSession.size(), 36u);
    EXPECT_EQ(s.browserSnapshotAt, Date::distantPast());
    EXPECT_EQ(s.selector, NodeSelector{});
    EXPECT_EQ(provider->stateQueue().label(), "com.tarnel.ostavpn.provider");
}

// Every case runs on the same fixture, one after another, so their order matters: a start that
// carries the bootstrap option may store the token, and the missing-token case has to come before
// that.
TEST_F(ProviderTest, BadConfigurationEndsTheStartBeforeAnyConnection) {
    auto otherKey = catalogConfiguration({makeNode("nl-1", "203.0.113.10")});
    // A fresh signer has a key pair of its own, so the catalog is intact but does not verify
    // against this key.
    otherKey["catalogKey"] = CatalogSigner{}.publicKey();
    auto noCertificate = legacyConfiguration();
    noCertificate.erase("certificate");
    auto portZero = legacyConfiguration();
    portZero["port"] = std::int64_t{0};
    // All three reserve fields are filled in and nl-1 is in the catalog, so the capital letters of
    // the scheme are the one fault. The next two configurations are derived from this one and
    // depend on that.
    auto upperScheme = catalogConfiguration({makeNode("nl-1", "203.0.113.10")});
    upperScheme["reserveURL"] = std::string("WSS://reserve.example.net/");
    upperScheme["reserveTicket"] = std::string("ticket");
    upperScheme["reserveNodeID"] = std::string("nl-1");
    auto controlTicket = upperScheme;
    // Puts the lower-case scheme back, so the CR and LF in the ticket are what gets rejected. In
    // an HTTP header such a value would begin a second header line.
    controlTicket["reserveURL"] = std::string("wss://reserve.example.net/");
    controlTicket["reserveTicket"] = std::string("secret-ticket\r\nHost: elsewhere");
    auto noHost = upperScheme;
    // Three slashes leave the authority empty: the scheme and path are valid but there is no host
    // to resolve.
    noHost["reserveURL"] = std::string("wss:///v1/reserve");
    auto oversize = bootstrap();
    // Makes the bootstrap 8193 bytes, one more than 8 KiB. Trailing spaces are legal after a JSON
    // value, so the size is the fault and not the syntax.
    std::get<Bytes>(oversize.begin()->second).resize(8193, ' ');

    const struct {
        const char* name;
        PropertyList configuration;
        std::optional<PropertyList> options;
        std::string domain;
        std::int64_t code;
        std::string text;
    } cases[] = {
        // First, before any start has stored the token.
        {"no stored token", legacyConfiguration(), std::nullopt, "com.quillmere.direct.credentials", -25300,
         "Не удалось прочитать системный ключ VPN (-25300). Открой Квиллмир и подключись ещё раз."},
        {"catalog of another key", otherKey, bootstrap(), "com.quillmere.tunnel", 1,
         "Подпись списка серверов недействительна"},
        {"no certificate", noCertificate, bootstrap(), "com.quillmere.tunnel", 2, "Нет конфигурации доступа"},
        {"port 0", portZero, bootstrap(), "com.quillmere.tunnel", 2, "Нет конфигурации доступа"},
        {"WSS", upperScheme, bootstrap(), "com.quillmere.tunnel", 2, "Некорректный запасной вход"},
        {"ticket with control characters", controlTicket, bootstrap(), "com.quillmere.tunnel", 2,
         "Некорректный запасной вход"},
        {"reserve URL without a host", noHost, bootstrap(), "com.quillmere.tunnel", 2, "Некорректный запасной вход"},
        {"oversize bootstrap", legacyConfiguration(), oversize, "com.quillmere.direct.credentials", -50,
         "Не удалось прочитать системный ключ VPN (-50). Открой Квиллмир и подключись ещё раз."},
    };
    for (const auto& c : cases) {
        // The provider, completions and log are shared by the cases; without clearing them a case
        // would be judged on the completion and log lines of the one before.
        completions.clear();
        logs->clear();
        start(c.configuration, c.options);
        const auto error = onlyFailure();
        EXPECT_EQ(error.domain(), c.domain) << c.name;
        EXPECT_EQ(error.code(), c.code) << c.name;
        EXPECT_EQ(error.text(), c.text) << c.name;
        EXPECT_EQ(transports.count(), 0u) << c.name;
        EXPECT_FALSE(state().running) << c.name;
        // Neither the device token nor the reserve ticket may appear in the log, even when the
        // error is about that very value.
        for (const auto& line : logs->messages()) {
            EXPECT_EQ(line.find(deviceToken), std::string::npos) << c.name;
            EXPECT_EQ(line.find("secret-ticket"), std::string::npos) << c.name;
        }
        // Nothing is left to fire later.
        advance(120);
        // 120 s is twice the 60 s start deadline, so a deadline left armed by the failed start
        // would have shown up as a second completion.
        EXPECT_EQ(startCompletions().size(), 1u) << c.name;
    }
}

// The first start carries the token in its option and leaves it in the store; the second passes no
// option and has to read it from there.
TEST_F(ProviderTest, AStartWithoutTheOptionUsesTheStoredToken) {
    start(legacyConfiguration());
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [] {});
    // The stop has to finish before the completions are cleared, or the cancelled first start
    // could still add its own to the list.
    settle();
    completions.clear();
    transports.setScript({});
    start(legacyConfiguration(), std::nullopt);
    const auto attempt = transports.latest()->connected();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->token, deviceToken);
}

// Without a usable catalog the provider makes a single node named "legacy" from the flat
// configuration fields. With one node there is no probe pass, so the attempt begins while the
// network class is still unknown, as the log line at the end shows.
TEST_F(ProviderTest, TheLegacyNodeIsBuiltFromTheServerAddressPortAndCertificate) {
    auto configuration = legacyConfiguration();
    configuration["port"] = std::string("8443");  // a string counts as absent: 443
    configuration["nodeCatalog"] = Bytes{1};       // without a key: no catalog
    start(configuration);
    const auto attempt = transports.latest()->connected();
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->host, "203.0.113.5");
    EXPECT_EQ(attempt->port, 443);
    EXPECT_EQ(attempt->certificate, nodeCertificate());
    EXPECT_EQ(attempt->token, deviceToken);
    EXPECT_EQ(attempt->quicPort, std::nullopt);
    // A catalog update could not be verified without a catalog key, so the transport is not told
    // to ask for one. The catalog start in the next test expects the opposite.
    EXPECT_FALSE(transports.latest()->asksForCatalogs());
    const auto s = state();
    EXPECT_TRUE(s.running);
    ASSERT_EQ(s.nodes.size(), 1u);
    EXPECT_EQ(s.nodes[0].id, "legacy");
    EXPECT_EQ(s.currentNode->id, "legacy");
    EXPECT_EQ(s.knownEndpoints, std::set<std::string>{"203.0.113.5"});
    EXPECT_EQ(progress(), "Подключаемся: сервер");
    EXPECT_TRUE(logs->contains("Trying node=legacy network=unknown"));
}

// Calls chooseCatalog directly for the version, signature, expiry and mode rules, then runs one
// real start to show that the stored catalog reaches the transport.
TEST_F(ProviderTest, CatalogChoiceByVersionAndMode) {
    const auto nodes = std::vector{makeNode("nl-1", "203.0.113.10")};
    auto configured = makeCatalog(nodes, now());
    auto newer = makeCatalog({makeNode("de-1", "203.0.113.20")}, now());
    newer.version = 2;
    const auto key = signer.publicKey();
    // Signs both catalogs with the same key and leaves the smart mode off, so the version alone
    // decides between them.
    const auto chosen = [&](const NodeCatalog& stored) {
        return PacketTunnelProvider::chooseCatalog(signer.sign(configured), key, signer.sign(stored), false, now())
            .version;
    };
    EXPECT_EQ(chosen(configured), 1);  // the same version is not used
    EXPECT_EQ(chosen(newer), 2);
    // A stored catalog that does not verify is ignored.
    EXPECT_EQ(PacketTunnelProvider::chooseCatalog(signer.sign(configured), key, CatalogSigner{}.sign(newer), false, now())
                  .version,
              1);
    // Expiry counts only in the smart mode, which wants a "smart" catalog.
    auto expired = makeCatalog(nodes, now() - 2 * 86400);
    // Two days past its date and still accepted, because the smart flag is false.
    EXPECT_EQ(PacketTunnelProvider::chooseCatalog(signer.sign(expired), key, std::nullopt, false, now()).version, 1);
    auto expiredSmart = makeCatalog(nodes, now() - 2 * 86400, "smart");
    // The mode is right here and the date is wrong; in the next check the date is right and the
    // mode is wrong. Each condition alone is enough to throw.
    EXPECT_THROW(PacketTunnelProvider::chooseCatalog(signer.sign(expiredSmart), key, std::nullopt, true, now()), Error);
    EXPECT_THROW(PacketTunnelProvider::chooseCatalog(signer.sign(configured), key, std::nullopt, true, now()), Error);
    EXPECT_EQ(PacketTunnelProvider::chooseCatalog(signer.sign(makeCatalog(nodes, now(), "smart")), key, std::nullopt,
                                                  true, now())
                  .mode,
              "smart");

    // Through a start: the stored catalog of the tunnel, newer, is used.
    defaults().setData("nodeCatalog", signer.sign(newer));
    start(catalogConfiguration(nodes));
    // This address belongs to de-1, which is in the stored catalog only; the configured one lists
    // just nl-1. So the stored catalog replaces the configured nodes.
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    EXPECT_TRUE(transports.latest()->asksForCatalogs());
    EXPECT_EQ(state().catalogKey, key);
}

TEST_F(ProviderTest, StartDeadlineGrowsWithActiveNodes) {
    std::vector<VPNNode> nodes;
    for (int i = 0; i < 4; ++i) nodes.push_back(makeNode("n" + std::to_string(i), "203.0.113.1"));
    // A draining node does not count: the list has five entries but four active ones, and the
    // deadline stays at 60 s.
    nodes.push_back(makeNode("drained", "203.0.113.1", "draining"));
    EXPECT_EQ(PacketTunnelProvider::startDeadline({}), 60);
    EXPECT_EQ(PacketTunnelProvider::startDeadline(nodes), 60);
    // The fifth active node is the first to lift the deadline above its 60 s floor, to 70 s.
    nodes.push_back(makeNode("n5", "203.0.113.1"));
    EXPECT_EQ(PacketTunnelProvider::startDeadline(nodes), 70);
}

// Follows one start through a failed node to a welcoming one. The start is still not complete at
// the end, because a welcome only leads to a ping and the data channel has yet to answer.
TEST_F(ProviderTest, ANodeThatRefusesThenOneThatWelcomes) {
    // Both nodes answer and nl-1 is faster by 0.03 s, which fixes the order of the attempts.
    probes.setAnswer("nl-1", 0.05);
    probes.setAnswer("de-1", 0.08);
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    const Date started = now();
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    // Two candidates: a probe pass of 3 s each first, then the faster node.
    EXPECT_EQ(probes.started(), (std::vector<std::string>{"nl-1", "de-1"}));
    EXPECT_EQ(probes.timeouts(), (std::vector<double>{3.0, 3.0}));
    ASSERT_EQ(transports.count(), 1u);
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.10");

    // Changed before the clock moves, so that the second attempt meets a server that welcomes it.
    transports.setScript({.welcome = welcome(), .failure = std::nullopt});
    // When another node is free the next attempt comes 0.1 s after the failure: at 0.09 s there is
    // still one transport, at 0.11 s there are two.
    advance(0.09);
    EXPECT_EQ(transports.count(), 1u);
    advance(0.02);
    ASSERT_EQ(transports.count(), 2u);
    // The failed transport is stopped and not left running beside the new one.
    EXPECT_TRUE(transports.made()[0]->stopped());
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    EXPECT_EQ(transports.latest()->pings(), 1u);
    EXPECT_EQ(progress(), "Проверяем канал: 🇩🇪 Германия");
    const auto s = state();
    EXPECT_EQ(s.retries, 1);
    EXPECT_EQ(s.selector.attempts.at("nl-1"), 1);
    // The first failure of a node closes it for 5 s. The difference from the time before the start
    // is exactly 5 because the clock had not moved when the attempt failed.
    EXPECT_EQ(s.selector.retryAfter.at("nl-1") - started, 5);
    // While starting no reasserting is shown; the start waits for the data channel.
    EXPECT_EQ(host->reasserting(), std::vector<bool>{false});
    EXPECT_TRUE(startCompletions().empty());
    EXPECT_TRUE(logs->contains("Connection interrupted: Соединение с сервером закрыто"));
}

// The attempts fall at 0, 5, 15 and 35 s. The fourth fails well before the 60 s deadline, so it is
// the limit of three retries that ends the start, with the error of the last attempt.
TEST_F(ProviderTest, OneNodeFailingAtOnceEndsTheStartAfterFourAttempts) {
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    start(legacyConfiguration());
    // Attempts after the 5, 10 and 20 s windows; the fourth failure ends it.
    for (double window : {5.0, 10.0, 20.0}) {
        // Half a second before each window closes the start must still be pending; the other half
        // second sets off the next attempt, which fails at once.
        advance(window - 0.5);
        EXPECT_TRUE(startCompletions().empty());
        advance(0.5);
    }
    EXPECT_EQ(transports.count(), 4u);
    const auto error = onlyFailure();
    EXPECT_EQ(error.text(), "Соединение с сервером закрыто");
    EXPECT_EQ(error.code(), 1);
    EXPECT_FALSE(state().running);
    EXPECT_TRUE(transports.latest()->stopped());
    // A finished start leaves no retry behind: ten more minutes bring no transport and no second
    // completion.
    advance(600);
    EXPECT_EQ(transports.count(), 4u);
    EXPECT_EQ(startCompletions().size(), 1u);
    // A start that fails is reported through its completion alone; the host is not also asked to
    // cancel the tunnel.
    EXPECT_TRUE(host->cancels().empty());
}

TEST_F(ProviderTest, ThreeNodesAllowSixAttempts) {
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    start(catalogConfiguration(
        {makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20"), makeNode("fi-1", "203.0.113.30")}));
    // Runs for 200 s at most and stops as soon as the start has completed, so a start that never
    // ends fails the checks below instead of hanging the test.
    for (int i = 0; i < 10 && startCompletions().empty(); ++i) advance(20);
    EXPECT_EQ(transports.count(), 6u);
    // This is the text of the attempts' own failure. The start deadline has a different one, so
    // the attempt limit ended this start.
    EXPECT_EQ(onlyFailure().text(), "Соединение с сервером закрыто");
}

// The attempts run from 0 to 12 s, from 17 to 29 s after the 5 s window, and from 39 to 51 s after
// the 10 s one. The 20 s window would put a fourth at 71 s, past the 60 s deadline, hence three
// transports.
TEST_F(ProviderTest, AttemptsThatTimeOutRunIntoTheStartDeadline) {
    // The transport never answers: each attempt ends at its 12 s deadline.
    start(legacyConfiguration());
    advance(12);
    EXPECT_EQ(state().retries, 1);
    EXPECT_TRUE(logs->contains("Connection interrupted: Проверка сервера заняла слишком много времени"));
    // 12 + 47.5 = 59.5 s, just short of the start deadline; the next half second reaches it.
    advance(47.5);
    EXPECT_TRUE(startCompletions().empty());
    advance(0.5);
    const auto error = onlyFailure();
    // The deadline reports its own text, not the timeout of the last attempt.
    EXPECT_EQ(error.text(), "Не удалось найти доступный сервер. Повторите подключение");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(transports.count(), 3u);
    advance(600);
    EXPECT_EQ(startCompletions().size(), 1u);
}

// The same single node with a plain failure gets four attempts. A permanent one leaves no node to
// retry, so the start ends without waiting for a window.
TEST_F(ProviderTest, APermanentRejectionOfTheOnlyNodeEndsTheStartAtOnce) {
    transports.setScript({.welcome = std::nullopt, .failure = refused});
    start(legacyConfiguration());
    const auto error = onlyFailure();
    EXPECT_EQ(error.text(), "Доступ отклонён или истёк");
    EXPECT_EQ(error.code(), 2);
    EXPECT_EQ(transports.count(), 1u);
}

TEST_F(ProviderTest, APermanentRejectionSkipsTheNodeForFiveMinutes) {
    probes.setAnswer("nl-1", 0.01);
    probes.setAnswer("de-1", 0.02);
    transports.setScript({.welcome = std::nullopt, .failure = refused});
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    auto s = state();
    EXPECT_EQ(s.rejectedNodes, std::set<std::string>{"nl-1"});
    // 300 s is longer than the 60 s start deadline for two nodes, so a rejected node does not come
    // back within the same start.
    EXPECT_EQ(s.selector.retryAfter.at("nl-1") - now(), 300);
    // The other node, then both rejected: the start ends with the last error.
    advance(0.1);
    // The second attempt is refused as well. With both nodes rejected there is no candidate left,
    // and the start ends here without using up its retries.
    EXPECT_EQ(transports.count(), 2u);
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    EXPECT_EQ(onlyFailure().text(), "Доступ отклонён или истёк");
}

// A failure over QUIC is blamed on the protocol and not on the node, so nl-1 is tried again
// without QUIC before de-1 gets its turn.
TEST_F(ProviderTest, QuicFailureRetriesTheSameNodeOverPinnedTls) {
    probes.setAnswer("nl-1", 0.01);
    probes.setAnswer("de-1", 0.02);
    transports.setScript({.welcome = std::nullopt, .failure = OstaError::message("QUIC не поддерживается сервером")});
    start(catalogConfiguration({quicNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    EXPECT_EQ(transports.latest()->connected()->quicPort, 8443);
    auto s = state();
    // No failure counted, no window; QUIC is off for the node for 600 s.
    EXPECT_TRUE(s.selector.attempts.empty());
    EXPECT_TRUE(s.selector.retryAfter.empty());
    // The QUIC cooldown is kept per node and apart from the selector's windows. That is what
    // leaves nl-1 eligible at once: a selector window of 5 s would have sent the next attempt to
    // de-1.
    EXPECT_EQ(s.quicRetryAfter.at("nl-1") - now(), 600);
    EXPECT_FALSE(s.quicAttempt);

    // The TLS attempt has to fail too, to show that a failure without QUIC is counted against the
    // node in the usual way.
    transports.setScript({.welcome = std::nullopt, .failure = refused});
    advance(0.1);
    ASSERT_EQ(transports.count(), 2u);
    const auto retry = transports.latest()->connected();
    EXPECT_EQ(retry->host, "203.0.113.10");
    EXPECT_EQ(retry->quicPort, std::nullopt);
    EXPECT_TRUE(logs->contains("QUIC cooldown: retrying node through pinned TLS"));
    // The permanent failure of the TLS attempt counts; the other node is next.
    s = state();
    EXPECT_EQ(s.selector.attempts.at("nl-1"), 1);
    advance(0.1);
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    EXPECT_EQ(onlyFailure().text(), "Доступ отклонён или истёк");
}

// Exhausted traffic has code 3 and ends the start with de-1 untried, whereas a permanent rejection
// of nl-1 would have moved on to it.
TEST_F(ProviderTest, TrafficExhaustedEndsTheStartAtOnce) {
    transports.setScript({.welcome = std::nullopt, .failure = OstaError::trafficExhausted()});
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    const auto error = onlyFailure();
    EXPECT_EQ(error.code(), 3);
    EXPECT_EQ(transports.count(), 1u);
}

// With fullTunnelExpected set, the welcome must carry a full-tunnel window that is still open;
// otherwise the attempt is interrupted like any other failure and retried.
TEST_F(ProviderTest, AWelcomeInTheWrongModeInterruptsTheAttempt) {
    auto configuration = legacyConfiguration();
    configuration["fullTunnelExpected"] = true;
    // The closed window is written with milliseconds and the open one in whole seconds, so both
    // timestamp forms pass through a real attempt.
    const auto past = iso8601::formatMilliseconds(now() - 1);
    const auto future = iso8601::formatWholeSeconds(now() + 3600);
    transports.setScript({.welcome = welcome(past), .failure = std::nullopt});
    start(configuration);
    EXPECT_TRUE(logs->contains("Node has not applied the requested connection mode yet"));
    EXPECT_TRUE(logs->contains("Connection interrupted: Сервер обновляет режим подключения"));
    // The mode is checked before the channel, so a welcome in the wrong mode gets no ping.
    EXPECT_EQ(transports.latest()->pings(), 0u);
    EXPECT_EQ(progress(), "Ждём обновления настроек сервера…");

    // The window open, as expected: the channel is checked.
    transports.setScript({.welcome = welcome(future), .failure = std::nullopt});
    // The mismatch counts as the node's first failure and costs the usual 5 s window. The open
    // window was set 3600 s ahead, so it is still open when the retry comes.
    advance(5);
    EXPECT_EQ(transports.count(), 2u);
    EXPECT_EQ(transports.latest()->pings(), 1u);
    EXPECT_EQ(progress(), "Проверяем канал: сервер");
    EXPECT_TRUE(startCompletions().empty());
}

// The welcome announces an open full-tunnel window, but the configuration says nothing about the
// mode, so the attempt goes on to its ping without a retry.
TEST_F(ProviderTest, WithoutAnExpectedModeNoCheckIsMade) {
    transports.setScript({.welcome = welcome(iso8601::formatWholeSeconds(now() + 60)), .failure = std::nullopt});
    start(legacyConfiguration());
    EXPECT_EQ(transports.latest()->pings(), 1u);
    EXPECT_EQ(state().retries, 0);
}

TEST_F(ProviderTest, FullTunnelWindowParsing) {
    // This instant is 2026-05-28T20:26:40Z. A window that ends one second later is open, one that
    // ends at this very second is already closed, and a missing, date-only or unreadable end
    // counts as closed.
    const Date t = Date::fromUnix(1'780'000'000);
    const std::pair<std::optional<std::string>, bool> cases[] = {
        {std::nullopt, false},
        {"2026-05-28T20:26:41Z", true},
        {"2026-05-28T20:26:41.500Z", true},
        {"2026-05-28T20:26:40Z", false},
        {"2026-05-28", false},
        {"soon", false},
    };
    for (const auto& [until, open] : cases) {
        EXPECT_EQ(PacketTunnelProvider::fullTunnelActive(welcome(until), t), open) << until.value_or("none");
    }
}

// In the full mode a chosen server is binding: when the catalog lacks it, the start fails before
// any transport is made and does not fall back to the other nodes.
TEST_F(ProviderTest, AChosenServerOfTheFullModeThatIsNotInTheCatalog) {
    auto configuration = catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")});
    configuration["fullTunnelExpected"] = true;
    configuration["preferredNodeID"] = std::string("us-9");
    start(configuration);
    EXPECT_EQ(onlyFailure().text(), "Выбранный сервер недоступен. Выбери другой сервер или «Авто».");
    EXPECT_EQ(transports.count(), 0u);
}

TEST_F(ProviderTest, AChosenServerOfTheFullModeThatKeepsFailing) {
    auto configuration = catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")});
    configuration["fullTunnelExpected"] = true;
    configuration["preferredNodeID"] = std::string("de-1");
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    start(configuration);
    // One candidate: no probe pass, and the limit of 3 retries.
    EXPECT_TRUE(probes.started().empty());
    // The four attempts fall at 0, 5, 15 and 35 s, within the 100 s this loop allows.
    for (int i = 0; i < 5 && startCompletions().empty(); ++i) advance(20);
    EXPECT_EQ(transports.count(), 4u);
    // nl-1 is in the catalog and free, yet no attempt may go to it while another server is chosen.
    for (const auto& transport : transports.made()) EXPECT_EQ(transport->connected()->host, "203.0.113.20");
    // The plain failure of the attempts is replaced by a text that tells the user to choose
    // another server.
    EXPECT_EQ(onlyFailure().text(), "Не удалось подключиться к выбранному серверу. Выбери другой сервер или «Авто».");
}

// The entry's host is resolved first, then one transport is made that carries the entry's URL and
// ticket together with the address of the node behind it.
TEST_F(ProviderTest, ReserveModeGoesThroughTheEntryToItsNode) {
    auto configuration = catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")});
    configuration["reserveURL"] = std::string("wss://reserve.example.net/v1/reserve");
    configuration["reserveTicket"] = std::string("ticket-1");
    configuration["reserveNodeID"] = std::string("de-1");
    start(configuration);
    EXPECT_EQ(resolvedHosts, std::vector<std::string>{"reserve.example.net"});
    // No probe pass in the reserve mode.
    EXPECT_TRUE(probes.started().empty());
    const auto attempt = transports.latest()->connected();
    ASSERT_TRUE(attempt);
    ASSERT_TRUE(attempt->reserveUrl);
    EXPECT_EQ(attempt->reserveUrl->text(), "wss://reserve.example.net/v1/reserve");
    EXPECT_EQ(attempt->ticket, "ticket-1");
    EXPECT_EQ(attempt->host, "203.0.113.20");
    EXPECT_EQ(attempt->token, deviceToken);
    const auto s = state();
    EXPECT_EQ(s.nodes.size(), 1u);
    // The node list shrinks to de-1 alone, but the known endpoints keep both catalog addresses and
    // gain the two that the entry's host resolved to.
    EXPECT_EQ(s.knownEndpoints,
              (std::set<std::string>{"203.0.113.10", "203.0.113.20", "198.51.100.20", "2001:db8::20"}));
}

// Two starts with one configuration, whose reserve node de-1 is missing from the catalog.
TEST_F(ProviderTest, ReserveModeFailures) {
    auto configuration = catalogConfiguration({makeNode("nl-1", "203.0.113.10")});
    configuration["reserveURL"] = std::string("wss://reserve.example.net/v1/reserve");
    configuration["reserveTicket"] = std::string("ticket-1");
    configuration["reserveNodeID"] = std::string("de-1");
    start(configuration);
    auto error = onlyFailure();
    EXPECT_EQ(error.text(), "Резервный сервер отсутствует в каталоге");
    EXPECT_EQ(error.code(), 2);

    completions.clear();
    // The node is still missing, yet this start reports the address: the entry's host is resolved
    // before the node is looked up, so an empty result is met first.
    reserveAddresses.clear();
    start(configuration);
    error = onlyFailure();
    EXPECT_EQ(error.text(), "Не удалось найти адрес запасного входа");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(transports.count(), 0u);
}

TEST_F(ProviderTest, AStopWhileStartingCancelsTheStartAndItsDeadline) {
    start(legacyConfiguration());
    ASSERT_EQ(transports.count(), 1u);
    std::promise<void> stopped;
    auto done = stopped.get_future();
    // The handler refers to the local promise, so the test waits for the future before it goes on;
    // that also ensures the stop is over when the completion is checked.
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [&] { stopped.set_value(); });
    awaitFuture(done);
    const auto error = onlyFailure();
    EXPECT_EQ(error.text(), "Подключение отменено");
    EXPECT_TRUE(transports.latest()->stopped());
    // The attempt deadline finds another generation and does nothing.
    advance(120);
    EXPECT_EQ(transports.count(), 1u);
    EXPECT_EQ(startCompletions().size(), 1u);
}

// All three probes answer equally fast and nl-1 leads the catalog, so only the remembered node can
// decide the choice.
TEST_F(ProviderTest, TheLastNodeOfTheNetworkIsPreferredAmongEquals) {
    const auto nodes = std::vector{makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20"),
                                   makeNode("fi-1", "203.0.113.30")};
    probes.setAnswer("nl-1", 0.05);
    probes.setAnswer("de-1", 0.05);
    probes.setAnswer("fi-1", 0.05);
    // The node of this network class first, else the last node of any.
    defaults().setString("lastNode", "de-1");
    start(catalogConfiguration(nodes));
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.20");
    // The general key still says de-1, so this start shows that the key of the current network
    // class wins over it.
    defaults().setString("lastNode.ethernet", "fi-1");
    start(catalogConfiguration(nodes));
    EXPECT_EQ(transports.latest()->connected()->host, "203.0.113.30");
}

TEST_F(ProviderTest, CandidatesAreProbedAgainOnceTheLastPassIsOlderThanThirtySeconds) {
    // Each attempt ends at its 12 s deadline: attempts at 0, 12.1 and 24.2 s
    // go without a new pass; the one at 36.3 s probes first.
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    EXPECT_EQ(probes.started().size(), 2u);
    // The third attempt, at 24.2 s, is less than 30 s after the pass and goes ahead without a new
    // one. It ends at 36.2 s, and the retry 0.1 s later finds the pass too old.
    advance(36.2);
    EXPECT_EQ(transports.count(), 3u);
    EXPECT_EQ(probes.started().size(), 2u);
    advance(0.5);
    EXPECT_EQ(probes.started().size(), 4u);
    EXPECT_EQ(transports.count(), 4u);
}

// Held probes keep the pass open, so the start is stopped while it still has no transport.
TEST_F(ProviderTest, AProbePassThatIsCancelledNeverReports) {
    probes.hold(true);
    start(catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")}));
    EXPECT_EQ(progress(), "Проверяем серверы: 0 из 2");
    EXPECT_EQ(transports.count(), 0u);
    EXPECT_TRUE(probes.cancelled().empty());
    provider->stopTunnel(tunnelhost::TunnelStopReason::userInitiated, [] {});
    settle();
    // Every probe of the pass is cancelled, not merely forgotten.
    EXPECT_EQ(probes.cancelled(), (std::vector<std::string>{"de-1", "nl-1"}));
    // Answers that arrive after the stop must change nothing: no transport is made, and the only
    // completion is the cancellation.
    probes.answerHeld();
    settle();
    EXPECT_EQ(transports.count(), 0u);
    EXPECT_EQ(onlyFailure().text(), "Подключение отменено");
}

// An event as the table below writes it: kind, network, mode, node, code.
std::vector<std::string> eventLine(const DiagnosticsRecord& r) {
    // The fields the table leaves out are checked here, as they are the same for each event it
    // lists. The closing settings_cleared record can have a duration, which is why the caller
    // removes it first.
    EXPECT_EQ(r.duration, 0);
    EXPECT_EQ(r.count, 1);
    EXPECT_EQ(r.transport, "");
    EXPECT_EQ(r.policy, "");
    return {r.kind, r.network, r.mode, r.node, r.code};
}

// Each attempt writes two events: one without mode or code when it begins, and one with both when
// it is interrupted. A last event gives the reason the whole run ended.
TEST_F(ProviderTest, DiagnosticsEventsOfTheStartTheAttemptsAndTheEnd) {
    using Lines = std::vector<std::vector<std::string>>;
    probes.setAnswer("nl-1", 0.01);
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    auto configuration = catalogConfiguration({makeNode("nl-1", "203.0.113.10"), makeNode("de-1", "203.0.113.20")});
    configuration["smartMode"] = false;
    configuration["fullTunnelExpected"] = true;
    start(configuration);
    // nl-1 has already failed with a plain error. From here on attempts are refused: de-1 after
    // 0.1 s, then nl-1 again once its 5 s window is over, which leaves no node.
    transports.setScript({.welcome = std::nullopt, .failure = refused});
    advance(0.1);
    advance(5);
    auto records = events->takeRecords();
    // The run ends with the release of its settings, however long it took.
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().kind, "stop");
    EXPECT_EQ(records.back().code, "settings_cleared");
    records.pop_back();
    std::vector<std::vector<std::string>> lines;
    for (const auto& record : records) lines.push_back(eventLine(record));
    // The first event comes before the network class is known, so it says "unknown"; the later
    // ones say "ethernet".
    EXPECT_EQ(lines, (Lines{
                         {"connect", "unknown", "full", "", ""},
                         {"reconnect", "ethernet", "", "nl-1", ""},
                         {"reconnect", "ethernet", "full", "nl-1", "peer_closed"},
                         {"reconnect", "ethernet", "", "de-1", ""},
                         {"reconnect", "ethernet", "full", "de-1", "access_rejected"},
                         {"reconnect", "ethernet", "", "nl-1", ""},
                         {"reconnect", "ethernet", "full", "nl-1", "access_rejected"},
                         {"stop", "ethernet", "full", "nl-1", "terminal_access_rejected"},
                     }));
    EXPECT_EQ(onlyFailure().text(), "Доступ отклонён или истёк");
}

// The labels have a precedence: reserve wins over smart, smart over full, and an absent or false
// fullTunnelExpected gives "services". Exhausted traffic is used because it ends each start at its
// first attempt.
TEST_F(ProviderTest, ModeLabelsAndTheTerminalCodeOfExhaustedTraffic) {
    const std::pair<PropertyList, std::string> cases[] = {
        {{}, "services"},
        {{{"fullTunnelExpected", false}}, "services"},
        {{{"fullTunnelExpected", true}}, "full"},
        {{{"fullTunnelExpected", true}, {"smartMode", true}}, "smart"},
        {{{"smartMode", true},
          {"reserveURL", std::string("wss://reserve.example.net/")},
          {"reserveTicket", std::string("t")},
          {"reserveNodeID", std::string("legacy")}},
         "reserve"},
    };
    transports.setScript({.welcome = std::nullopt, .failure = OstaError::trafficExhausted()});
    for (const auto& [extra, mode] : cases) {
        auto configuration = legacyConfiguration();
        // insert keeps a value that is already there, so a case can add keys to the legacy
        // configuration but cannot replace one of them.
        configuration.insert(extra.begin(), extra.end());
        start(configuration);
        const auto records = events->takeRecords();
        // The terminal event, then the release of the settings.
        ASSERT_GE(records.size(), 2u) << mode;
        EXPECT_EQ(records.front().kind, "connect");
        EXPECT_EQ(records.front().mode, mode);
        // The last record is the release of the settings, so the terminal event is the one before
        // it. The size check above keeps this index from wrapping below zero.
        const auto& terminal = records[records.size() - 2];
        EXPECT_EQ(terminal.kind, "stop");
        EXPECT_EQ(terminal.mode, mode);
        // The 3 at the end is the code of the exhausted-traffic error.
        EXPECT_EQ(terminal.code, "terminal_channel_error_3");
        EXPECT_EQ(records.back().code, "settings_cleared");
    }
}

TEST_F(ProviderTest, EveryInterruptionIsJournaledForAnOpenSupportReport) {
    // The app's settings in the start option open the report's window.
    FerrowinRuntime::Bootstrap bootstrap{deviceToken, {}};
    // The marker is encoded on its own and placed inside the settings as bytes; the whole
    // bootstrap is then encoded again for the start option.
    bootstrap.settings.marker =
        json::encodeBytes(SupportConnectionReport::Marker{"report-1", now()}, json::Coder::platform());
    transports.setScript({.welcome = std::nullopt, .failure = closed});
    start(legacyConfiguration(), PropertyList{{"com.quillmere.direct.bootstrap",
                                               json::encodeBytes(bootstrap, json::Coder::platform())}});
    // Reads the journal back from the tunnel's secure store, so the event must already have been
    // saved there and not just held in memory.
    const auto journal =
        tunnelStore(tunnelRuntime)
            .load<SupportConnectionReport::Journal>(SharedSecureStore::Account::supportDiagnosticTunnel);
    ASSERT_TRUE(journal);
    std::vector<std::string> failures;
    for (const auto& event : journal->events) {
        // The journal may hold events of other stages, so only the failures are compared.
        if (event.stage == "failure") failures.push_back(event.detail);
    }
    // One entry, because the clock is not advanced after the start: the first attempt fails at
    // once and its retry is still 5 s away. Code 1 is that of the scripted plain failure.
    EXPECT_EQ(failures, std::vector<std::string>{"com.quillmere.tunnel code=1 attempt=1"});
}

}  // namespace
}  // namespace qm::test
