// The server list (refresh, catalog check, TLS probes against fake nodes on
// loopback), the server switch, the reserve-entry switch and the daily free
// status, over the real daemon with scripted providers and the fake control
// plane, in virtual time.
#include <gtest/gtest.h>

#include <deque>

#include "app/billing/pim_billing_store.hpp"
#include "app/connection/connection_texts.hpp"
#include "app/connection/node_probe_group.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "platform/net/tls_stream.hpp"
#include "platform/net/trust_verifier.hpp"
#include "shared/controlplane/node_site.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tests/app/connection/probed_node.hpp"
#include "tests/app/support/virtual_time_pump.hpp"
#include "devservice/peers/fake_bootstrap_host.hpp"
#include "devservice/peers/fake_node.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using Mode = VPNModel::ConnectionMode;
using Row = VPNModel::NodeStatus;

}  // namespace

// Has to sit in namespace qm itself: gtest finds PrintTo by argument-dependent lookup, which
// searches the namespace of VPNModel and does not follow the implicit using-directive of an
// unnamed namespace. That is why the unnamed namespace is closed above and opened again below. A
// missing latency prints as "-", which keeps it apart from a measured 0.
void PrintTo(const VPNModel::NodeStatus& row, std::ostream* out) {
    *out << row.id << " " << row.host << " " << (row.latencyMS ? std::to_string(*row.latencyMS) : "-") << " "
         << row.available;
}

namespace {

// Goes into fullTunnelUntil of a service configuration. A connect with it ends in Mode::full,
// which the restart test asserts before it switches servers.
const std::string fullUntil = "2026-07-01T00:00:00Z";
using test::nodeAnswer;
using test::ProbedNode;

// The halves tell the rounding rules apart: 12.5 ms gives 13 and 0.5 ms gives 1, where rounding
// half to even would give 12 and 0. The negative row excludes adding a half and rounding down,
// which would turn -12.5 into -12 and not -13. No measurement stays no latency; it does not become
// 0.
TEST(NodeProbeGroupTest, LatencyIsRoundedHalfAwayFromZero) {
    const std::pair<std::optional<double>, std::optional<int>> cases[] = {
        {0.0125, 13},  {0.0124, 12},  {0.0005, 1},      {0.00049, 0}, {0, 0},
        {2.9995, 3000}, {-0.0125, -13}, {std::nullopt, std::nullopt},
    };
    for (const auto& [seconds, expected] : cases) {
        SCOPED_TRACE(seconds ? std::to_string(*seconds) : "none");
        EXPECT_EQ(NodeProbeGroup::latencyMilliseconds(seconds), expected);
    }
}

// A test adds its fake nodes with probed(), builds a catalog from their entries, and then calls
// start(), which makes the model. The control plane, the store, the virtual clock and the daemon
// come from ConnectionFixture.
class VPNModelServersTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    // The trust anchors are a parameter because the base fixture takes them at construction; the
    // reserve tests pass their own CA this way. The redirects member is declared further down, but
    // its initializer has run before this body, so the probe stream gets a real, still empty map
    // that probed() fills later.
    explicit VPNModelServersTest(TrustAnchors trust = TrustAnchors::machine()) : ConnectionFixture(std::move(trust)) {
        consent();
        // Catalog hosts are public addresses: every probe dials loopback, a
        // known host its fake node, any other a closed port.
        connections.probeStream = test::redirectProbes(redirects);
    }

    // Adds a fake node; call before the model is made.
    ProbedNode& probed(std::string id, std::string host) {
        // The map is keyed by the host as the catalog names it, so a probe of that public address
        // ends at the fake node's loopback port.
        auto& added = nodes.emplace_back(std::move(id), std::move(host));
        (*redirects)[added.host] = added.node.port();
        return added;
    }
    // The signed catalog is put in first and the optional change runs after it, so a change sees
    // the finished configuration and can override any field of it, the catalog included.
    Json withCatalog(const std::vector<VPNNode>& catalog, const std::function<void(Json&)>& change = {}) {
        return serviceConfiguration([&](Json& j) {
            j["catalog"] = signedCatalog(catalog);
            if (change) change(j);
        });
    }
    // The access must be stored before the model loads its saved state. Each call makes a new
    // model, so signal spies and connections have to be attached after it, or they would watch the
    // previous one.
    void start(const Json& stored) {
        storeAccess(stored);
        makeModel();
        run(model->loadSavedState());
    }
    // Gives a braced list the type std::vector<Row>, which EXPECT_EQ cannot deduce by itself; the
    // call's parentheses also keep the commas inside from splitting the macro's arguments.
    static std::vector<Row> rows(std::initializer_list<Row> list) { return list; }

    // Runs a model operation while virtual time moves in steps of `step`.
    bool runAdvancing(boost::asio::awaitable<void> work, double step = 0.25, int steps = 400) {
        // Shared, not a local: if the steps run out, this function returns while the coroutine is
        // still pending, and its completion handler may write the flag later. The defaults allow
        // 400 steps of 0.25 s, which is 100 virtual seconds.
        auto done = std::make_shared<bool>(false);
        boost::asio::co_spawn(mainActor.get_executor(), std::move(work), [done](std::exception_ptr failure) {
            *done = true;
            // The flag is already set at this point, so it says that the operation has ended and
            // not that it succeeded.
            if (failure) std::rethrow_exception(failure);
        });
        // False means that the operation did not end within the steps, so callers assert on the
        // result.
        return advanceUntil([done] { return *done; }, step, steps);
    }
    // Connects in the start mode; `answer` is the service's answer to the mode request.
    void connectAndWait(const Json& answer) {
        // The route is set before the connect because the start asks for its mode there; a later
        // call with another answer replaces it.
        plane.route("/v1/access/full-tunnel", FakeReply::json(answer.dump()));
        model->connect("user_connect");
        // Waits for the start task to go as well as for the connection, since the task can still
        // be finishing when the tunnel already reports connected. An ASSERT in a helper leaves
        // only the helper, not the test that called it.
        ASSERT_TRUE(advanceUntil([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }
    // The configuration the stored access holds.
    std::optional<AccessConfiguration> access() const {
        // Read from the store and not from the model, so the tests compare what was really saved.
        // No stored access gives nullopt.
        auto stored = store.load<DeviceAccess>(SharedSecureStore::Account::active);
        if (!stored) return std::nullopt;
        return stored->configuration;
    }
    // Decodes with the coder used for the service's answers, so that expected and stored
    // configurations are compared as values, whatever the order or spelling of the JSON.
    static AccessConfiguration decoded(const Json& c) {
        return json::decode<AccessConfiguration>(c, AccessAPI::serviceCoder());
    }
    std::vector<std::string> requestPaths() const {
        std::vector<std::string> paths;
        for (const auto& r : plane.requests()) paths.push_back(r.path());
        return paths;
    }
    std::size_t requestsTo(const std::string& path) const { return plane.requests(path).size(); }
    // What the daemon's newest configuration asks of the provider.
    PropertyList savedProviderConfiguration() {
        // ASSERT macros need a function that returns void, so the count is only expected here, and
        // the guards below return an empty list when there is nothing to read.
        auto saved = savedManagers();
        EXPECT_EQ(saved.size(), 1u);
        if (saved.empty() || !saved[0].protocolConfiguration ||
            !saved[0].protocolConfiguration->providerConfiguration) {
            return {};
        }
        return *saved[0].protocolConfiguration->providerConfiguration;
    }

    // Public catalog host to loopback port. The pointer is shared with the probe stream made in
    // the constructor, so entries added afterwards take effect there.
    test::ProbeRedirects redirects = std::make_shared<std::map<std::string, std::uint16_t>>();
    // A deque, because probed() hands out references that tests hold while they add more nodes.
    // Its emplace_back leaves references to earlier elements valid; a vector could move them when
    // it grows.
    std::deque<ProbedNode> nodes;
    std::unique_ptr<PimBillingStore> billing;
};

// The list is published twice, first as bare rows and then with the latencies together. The clock
// moves only where the test moves it, so the latencies can be checked to the millisecond.
TEST_F(VPNModelServersTest, TheListShowsTheActiveNodesThenEveryLatencyAtOnce) {
    auto& fast = probed("de-1", "203.0.113.11");
    auto& slower = probed("nl-1", "203.0.113.12");
    auto& silent = probed("pl-1", "203.0.113.13");
    // Stands between active nodes in the fresh catalog, which shows that it is left out of the
    // rows while the others keep their catalog order.
    const VPNNode draining = test::makeNode("fi-1", "203.0.113.14", "draining");
    start(serviceConfiguration());
    const Json fresh = withCatalog({fast.entry, draining, slower.entry, silent.entry});
    answerConfiguration(fresh);

    // Copies the rows at each signal, because the model holds only the latest list and the
    // intermediate one is under test too.
    std::vector<std::vector<Row>> published;
    QObject::connect(model.get(), &VPNModel::nodeStatusesChanged, [&] { published.push_back(model->nodeStatuses()); });
    model->startLoadConnectionDetails(false);
    // All three probes must have connected before the clock moves; otherwise one of them would
    // start late and measure a shorter time.
    ASSERT_TRUE(until([&] {
        return fast.node.connectionsAccepted() == 1 && slower.node.connectionsAccepted() == 1 &&
               silent.node.connectionsAccepted() == 1;
    }));
    // A second refresh while the first probes is dropped, not queued.
    model->startLoadConnectionDetails(false);
    EXPECT_TRUE(model->probingNodes());

    auto fastSession = fast.node.nextSession();
    auto slowerSession = slower.node.nextSession();
    auto silentSession = silent.node.nextSession();
    // Takes the request of each probe while the clock still stands, so what is timed from here on
    // is the wait for the answer.
    for (auto* session : {&fastSession, &slowerSession, &silentSession}) (*session)->request();
    // One node answers 12.5 ms after the start (rounded up), the other at
    // 62.4 ms (rounded down).
    ASSERT_TRUE(test::advanceProcessing(*time, 0.0125));
    fastSession->write(nodeAnswer);
    fastSession->close();
    // Waits until the probe has closed its side, which it does once it is through with the answer.
    // Moving the clock earlier could add the next 49.9 ms to this node's latency.
    ASSERT_TRUE(fastSession->waitClientClosed());
    // 0.0125 + 0.0499 = 0.0624 s since the start, which gives the 62 ms expected below.
    ASSERT_TRUE(test::advanceProcessing(*time, 0.0499));
    slowerSession->write(nodeAnswer);
    slowerSession->close();
    ASSERT_TRUE(slowerSession->waitClientClosed());
    // The bare rows stay until the last probe ends, at its 3-second limit.
    until([] { return false; }, 50);
    // Two probes have finished by now, yet there is still one publication: finished latencies wait
    // for the remaining probe.
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0], rows({{"de-1", "203.0.113.11", std::nullopt, false},
                                  {"nl-1", "203.0.113.12", std::nullopt, false},
                                  {"pl-1", "203.0.113.13", std::nullopt, false}}));
    // The clock stands at 0.0624 s, so the sixth half-second step, at 3.0624 s, passes the silent
    // node's limit. Ten steps leave some room.
    ASSERT_TRUE(advanceUntil([&] { return !model->probingNodes(); }, 0.5, 10));

    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], rows({{"de-1", "203.0.113.11", 13, true},
                                  {"nl-1", "203.0.113.12", 62, true},
                                  {"pl-1", "203.0.113.13", std::nullopt, false}}));
    // A single request for two refreshes: the second one was neither run nor kept for later.
    EXPECT_EQ(requestsTo("/v1/access/config"), 1u);
    EXPECT_EQ(access(), decoded(fresh));
    EXPECT_FALSE(model->error());
}

// The same refresh runs without and with billing. The billing request is answered with a 500, so
// the second round also shows that a failed account load does not keep the configuration from
// being fetched.
TEST_F(VPNModelServersTest, WithBillingTheAccountLoadsBeforeTheConfiguration) {
    for (const bool includeBilling : {false, true}) {
        SCOPED_TRACE(includeBilling);
        billing = std::make_unique<PimBillingStore>(
            PimBillingStore::Services{mainActor.get_executor(), std::make_shared<NoAppStore>(), [] { return true; },
                                      [this]() -> boost::asio::awaitable<DeviceAccess> {
                                          // Dereferences the stored access without a check, so it
                                          // may run only after start() has saved one.
                                          co_return *store.load<DeviceAccess>(SharedSecureStore::Account::active);
                                      },
                                      requests, store});
        connections.billing = billing.get();
        plane.route("/v1/access/billing", FakeReply::json(R"({"error":"later"})", 500));
        answerConfiguration(serviceConfiguration());
        start(serviceConfiguration());
        // The plane keeps the requests of the earlier round and of loading the saved state; only
        // those after this count belong to the refresh.
        const auto before = plane.requests().size();
        run(model->loadConnectionDetails(includeBilling));
        const auto paths = requestPaths();
        const std::vector<std::string> made(paths.begin() + static_cast<long>(before), paths.end());
        if (includeBilling) {
            EXPECT_EQ(made, (std::vector<std::string>{"/v1/access/billing", "/v1/access/config"}));
        } else {
            EXPECT_EQ(made, (std::vector<std::string>{"/v1/access/config"}));
        }
        // n1 has no redirect, so its probe meets a closed port and the row ends without a latency.
        EXPECT_EQ(model->nodeStatuses(), rows({{"n1", "203.0.113.1", std::nullopt, false}}));
        EXPECT_FALSE(model->probingNodes());
    }
}

// One model goes through the failures in turn. Whatever the kind of failure, the rows come from
// the stored catalog, and neither an error nor a demand for access appears, not even after a 401.
TEST_F(VPNModelServersTest, AFailedRefreshListsTheStoredCatalog) {
    const Json stored = withCatalog({test::makeNode("us-1", "203.0.113.21"), test::makeNode("de-2", "203.0.113.22")});
    start(stored);
    const std::vector<Row> listed = {{"us-1", "203.0.113.21", std::nullopt, false},
                                     {"de-2", "203.0.113.22", std::nullopt, false}};
    struct Case {
        const char* what;
        FakeReply reply;
    };
    const Case cases[] = {{"rejected 401", FakeReply::json(R"({"error":"unauthorized"})", 401)},
                          {"server error", FakeReply::json(R"({"error":"down"})", 503)},
                          {"not JSON", FakeReply::json("<html>", 200)}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        plane.route("/v1/access/config", c.reply);
        run(model->loadConnectionDetails(false));
        EXPECT_EQ(model->nodeStatuses(), listed);
        EXPECT_FALSE(model->error());
        EXPECT_FALSE(model->accessRequired());
        EXPECT_EQ(access(), decoded(stored));
    }

    // Two days on, the stored catalog has expired: the verifier's text shows
    // and the rows of the last good refresh stay.
    ASSERT_TRUE(test::advanceProcessing(*time, 2 * 86400));
    std::string expected;
    try {
        const auto kept = store.load<DeviceAccess>(SharedSecureStore::Account::active);
        // Runs the verifier on the same stored catalog at the same virtual time, so the test
        // compares with the verifier's own text and holds no copy of it.
        SignedNodeCatalog::verify(kept->configuration.catalog, kept->configuration.catalogKey, now(), false, "");
    } catch (const Error& error) {
        expected = error.text();
    }
    // Without this check a catalog that still verified would leave the expected text empty, and
    // the comparison below would also pass for a model that shows no error.
    ASSERT_FALSE(expected.empty());
    run(model->loadConnectionDetails(false));
    EXPECT_EQ(model->errorValue().toStdString(), expected);
    EXPECT_EQ(model->nodeStatuses(), listed);
    EXPECT_FALSE(model->probingNodes());
}

TEST_F(VPNModelServersTest, WithoutAccessOrActiveNodesNothingIsProbed) {
    // No stored access: nothing is asked and the list stays empty.
    store.remove(SharedSecureStore::Account::active);
    makeModel();
    run(model->loadSavedState());
    QSignalSpy probing(model.get(), &VPNModel::probingNodesChanged);
    run(model->loadConnectionDetails(false));
    // The flag goes up and down once even when there is no access, so an observer sees a complete
    // refresh.
    EXPECT_EQ(probing.count(), 2);
    EXPECT_FALSE(model->probingNodes());
    EXPECT_TRUE(plane.requests().empty());
    EXPECT_TRUE(model->nodeStatuses().empty());

    // Only draining nodes: the catalog check refuses such a catalog, so the
    // text shows and no row is published.
    const Json drained = withCatalog({test::makeNode("fi-1", "203.0.113.14", "draining")});
    // The drained catalog is both the fresh answer and the stored one, so falling back to the
    // stored access cannot bring any rows either.
    answerConfiguration(drained);
    start(drained);
    QSignalSpy listed(model.get(), &VPNModel::nodeStatusesChanged);
    run(model->loadConnectionDetails(false));
    EXPECT_EQ(model->errorValue().toStdString(), SignedNodeCatalog::invalidCatalogText);
    EXPECT_EQ(listed.count(), 0);
    EXPECT_FALSE(model->probingNodes());
}

// The gate holds the answer to tok-1's request while tok-2 takes its place. The late answer, which
// names us-1, must then reach neither the store nor the list.
TEST_F(VPNModelServersTest, AnAnswerForAReplacedAccessIsDropped) {
    start(serviceConfiguration());
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/config",
                FakeReply::json(withCatalog({test::makeNode("us-1", "203.0.113.21")}).dump()).after(gate));
    model->startLoadConnectionDetails(false);
    // The sign-in below has to come after the request has left; otherwise the refresh would start
    // with the new access and nothing would be replaced.
    ASSERT_TRUE(until([&] { return requestsTo("/v1/access/config") == 1; }));
    // Another device signs in meanwhile.
    const Json other = withCatalog({test::makeNode("lv-1", "203.0.113.31")});
    storeAccess(other, "tok-2");
    run(model->loadSavedState());
    gate->open();
    ASSERT_TRUE(until([&] { return !model->probingNodes(); }));
    EXPECT_EQ(model->access()->token, "tok-2");
    EXPECT_EQ(access(), decoded(other));
    // The refresh still ends with rows, taken from the catalog of the access that is stored now.
    EXPECT_EQ(model->nodeStatuses(), rows({{"lv-1", "203.0.113.31", std::nullopt, false}}));
}

TEST_F(VPNModelServersTest, OutsideTheFullModeAServerIsOnlyStored) {
    struct Case {
        const char* what;
        bool connectFirst;
        std::optional<std::string> fullTunnelUntil;
    };
    const Case cases[] = {{"disconnected, full entitlement", false, fullUntil},
                          {"connected for services", true, std::nullopt}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The defaults outlive the model of one case, and the first case leaves "stale" in them,
        // so the choice is cleared before the next model loads.
        defaults().setString("quillmere.preferredNode", "");
        const Json configuration = serviceConfiguration([&](Json& j) {
            if (c.fullTunnelUntil) j["fullTunnelUntil"] = *c.fullTunnelUntil;
        });
        answerConfiguration(configuration);
        start(configuration);
        if (c.connectFirst) connectAndWait(configuration);
        const auto created = ferrowin->providers().created();
        QSignalSpy chosen(model.get(), &VPNModel::preferredNodeIDChanged);
        run(model->selectNode(QStringLiteral("de-1")));
        EXPECT_EQ(model->preferredNodeID(), QStringLiteral("de-1"));
        EXPECT_EQ(defaults().string("quillmere.preferredNode").value, "de-1");
        // The count of created providers only grows, so an unchanged count means that no tunnel
        // was started, even briefly.
        EXPECT_EQ(ferrowin->providers().created(), created);
        EXPECT_EQ(model->connected(), c.connectFirst);
        EXPECT_FALSE(model->changingConnection());
        EXPECT_FALSE(model->intentionalStop());
        // The same server again: nothing at all.
        defaults().setString("quillmere.preferredNode", "stale");
        run(model->selectNode(QStringLiteral("de-1")));
        EXPECT_EQ(defaults().string("quillmere.preferredNode").value, "stale");
        EXPECT_EQ(chosen.count(), 1);
        if (c.connectFirst) {
            model->toggleConnection();
            ASSERT_TRUE(advanceUntil([&] { return !model->connected() && !model->busy(); }));
        }
    }
}

TEST_F(VPNModelServersTest, InTheFullModeTheTunnelRestartsOnTheChosenServer) {
    const Json full = serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = fullUntil; });
    answerConfiguration(full);
    start(full);
    connectAndWait(full);
    // The switch restarts the tunnel only in the full mode, so the checks below would mean nothing
    // without it.
    ASSERT_EQ(model->activeMode(), Mode::full);
    QStringList labels;
    QObject::connect(model.get(), &VPNModel::connectionChangeLabelChanged,
                     [&] { labels << model->connectionChangeLabelValue(); });

    for (const char* id : {"n1", ""}) {  // a server, then automatic choice
        SCOPED_TRACE(id);
        const auto created = ferrowin->providers().created();
        labels.clear();
        ASSERT_TRUE(runAdvancing(model->selectNode(QString::fromUtf8(id))));
        // One new provider for each switch: the tunnel is restarted once, not several times.
        EXPECT_EQ(ferrowin->providers().created(), created + 1);
        EXPECT_EQ(std::get<std::string>(savedProviderConfiguration().at("preferredNodeID")), id);
        EXPECT_EQ(labels, QStringList({QStringLiteral("Подключаем выбранный сервер…"), QString()}));
        // The switch can return before the new tunnel reports connected, so that is waited for
        // separately.
        ASSERT_TRUE(until([&] { return model->connected(); }));
        EXPECT_FALSE(model->changingConnection());
        EXPECT_FALSE(model->intentionalStop());
        EXPECT_FALSE(model->error());
    }
}

// A server choice that cannot be stored still applies to this run.
TEST_F(VPNModelServersTest, AServerChoiceThatCannotBeStoredStillRestartsTheTunnel) {
    const Json full = serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = fullUntil; });
    answerConfiguration(full);
    start(full);
    connectAndWait(full);
    // Broken only after the connection is up, so that the save of the server choice is the write
    // that fails.
    breakDefaults();
    const auto created = ferrowin->providers().created();
    ASSERT_TRUE(runAdvancing(model->selectNode(QStringLiteral("n1"))));
    EXPECT_EQ(model->preferredNodeID(), QStringLiteral("n1"));
    EXPECT_EQ(ferrowin->providers().created(), created + 1);
    // The daemon gets the choice from the model's memory, since the defaults could not take it.
    EXPECT_EQ(std::get<std::string>(savedProviderConfiguration().at("preferredNodeID")), "n1");
    ASSERT_TRUE(until([&] { return model->connected(); }));
    EXPECT_FALSE(model->error() || model->busy() || model->changingConnection());
    // The failed save is recorded once for the whole switch, although the restart uses the choice
    // again.
    EXPECT_EQ(defaultsFailures("quillmere.preferredNode").size(), 1u);
}

// The old session does not finish its stop until the test completes it. The switch gives up
// waiting after ten seconds, tries the start, fails, and must leave a state from which the same
// choice works again.
TEST_F(VPNModelServersTest, ASlowStopIsWaitedForTenSecondsAndAFailedRestartCanBeRetried) {
    const Json full = serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = fullUntil; });
    answerConfiguration(full);
    start(full);
    test::ProviderScript stuck;
    stuck.completesStop = false;
    ferrowin->providers().setScript(stuck);
    connectAndWait(full);
    // Held here because the test has to complete the stop of this very session later, after the
    // failed restart.
    const auto old = provider();

    auto done = std::make_shared<bool>(false);
    // Spawned by hand and not through runAdvancing, because the test looks at the model while the
    // operation is still waiting.
    boost::asio::co_spawn(mainActor.get_executor(), model->selectNode(QStringLiteral("n1")),
                          [done](std::exception_ptr) { *done = true; });
    ASSERT_TRUE(until([&] { return model->busy(); }));
    // The predicate is never true, so this only lets pending work run: the switch must be in its
    // wait before the clock starts to move, or early steps would not count.
    until([] { return false; }, 100);
    // 39 polls on, the switch still waits.
    for (int poll = 0; poll < 39; ++poll) ASSERT_TRUE(test::advanceProcessing(*time, 0.25));
    until([] { return false; }, 100);
    // 39 steps of 0.25 s make 9.75 s, one step short of the ten-second limit.
    EXPECT_FALSE(*done);
    EXPECT_TRUE(model->changingConnection());
    EXPECT_FALSE(model->error());
    ASSERT_TRUE(advanceUntil([&] { return *done; }));
    // The old session still stops, so the new start fails: the label stays
    // beside the error and the switch is open to a retry.
    EXPECT_TRUE(model->error());
    EXPECT_EQ(model->connectionChangeLabelValue(), QStringLiteral("Подключаем выбранный сервер…"));
    EXPECT_FALSE(model->changingConnection());

    old->completeStop();
    ASSERT_TRUE(until([&] { return !model->busy() && !model->connected(); }));
    // Back to the default script, whose start succeeds; the stuck one would otherwise also apply
    // to the retry.
    ferrowin->providers().setScript({});
    const auto created = ferrowin->providers().created();
    // The same server as before: choosing it again after a failed restart starts the tunnel, while
    // a repeat of a choice that is in effect does nothing.
    ASSERT_TRUE(runAdvancing(model->selectNode(QStringLiteral("n1"))));
    EXPECT_EQ(ferrowin->providers().created(), created + 1);
    ASSERT_TRUE(until([&] { return model->connected(); }));
    EXPECT_FALSE(model->connectionChangeLabel());
    EXPECT_FALSE(model->error());
}

// The stored access decides the path: without it the public one is asked with no Authorization
// header, with it the access path and its token. The status is cleared by a failed request but
// kept when consent prevents the request.
TEST_F(VPNModelServersTest, TheDailyFreeStatusComesFromEitherPath) {
    const Json status = {{"enabled", true},          {"registrationRequired", false}, {"eligible", true},
                         {"secondsRemaining", 1200}, {"bytesRemaining", 5000},        {"dailyMinutes", 30},
                         {"dailyBytes", 100000},     {"resetsAt", "2026-05-29T00:00:00Z"}};
    plane.route("/v1/daily-free", FakeReply::json(status.dump()));
    plane.route("/v1/access/daily-free", FakeReply::json(status.dump()));
    const DailyFreeStatus expected = json::decode<DailyFreeStatus>(status, AccessAPI::serviceCoder());

    struct Case {
        const char* what;
        bool signedIn;
        std::string path;
        std::optional<std::string> authorization;
    };
    const Case cases[] = {{"without access", false, "/v1/daily-free", std::nullopt},
                          {"with access", true, "/v1/access/daily-free", "Bearer tok-1"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        store.remove(SharedSecureStore::Account::active);
        if (c.signedIn) storeAccess(serviceConfiguration());
        makeModel();
        run(model->loadSavedState());
        // Loading the saved state may already have asked for the status, so only the difference is
        // checked.
        const auto before = plane.requests(c.path).size();
        run(model->refreshDailyFreeStatus());
        const auto asked = plane.requests(c.path);
        ASSERT_EQ(asked.size(), before + 1);
        EXPECT_EQ(asked.back().method, "GET");
        EXPECT_EQ(asked.back().header("Authorization"), c.authorization);
        EXPECT_EQ(model->dailyFreeStatus(), expected);

        // A failed refresh replaces the earlier status with none.
        plane.route(c.path, FakeReply::json(R"({"error":"down"})", 503));
        run(model->refreshDailyFreeStatus());
        EXPECT_FALSE(model->dailyFreeStatus());
        EXPECT_FALSE(model->error());
        // Restores the good answer: the last model is used again after the loop and needs a status
        // to keep.
        plane.route(c.path, FakeReply::json(status.dump()));
    }

    // Without the VPN-data consent nothing is asked, on either path, and the
    // status shown stays as it was.
    run(model->refreshDailyFreeStatus());
    // The loop ended with a failed refresh and no status, so a fresh one must be in place before
    // the test can show that it stays.
    ASSERT_TRUE(model->dailyFreeStatus());
    for (const char* consentValue : {"", "vpn-data-v0"}) {
        SCOPED_TRACE(consentValue);
        defaults().setString(vpnDataConsentKey, consentValue);
        // Both paths are added up, so a request that merely went to the other path would be
        // noticed too.
        const auto before = plane.requests("/v1/daily-free").size() + plane.requests("/v1/access/daily-free").size();
        run(model->refreshDailyFreeStatus());
        EXPECT_EQ(plane.requests("/v1/daily-free").size() + plane.requests("/v1/access/daily-free").size(), before);
        EXPECT_EQ(model->dailyFreeStatus(), expected);
    }
}

// The reserve entry: a fake reserve host renews the ticket, trusted through a
// test CA as the services' system trust.
class VPNModelReserveTest : public VPNModelServersTest {
protected:
    // Static because the constructor passes it to the base class before any member of this class
    // exists. The function-local static makes the certificate once, so the authority that the
    // model trusts is the one that the host below is given.
    static const test::TestCertificate& authority() {
        static const test::TestCertificate made = [] {
            test::CertificateOptions options;
            options.commonName = "Quillmere Reserve Test CA";
            options.isCA = true;
            return test::makeSelfSigned(options);
        }();
        return made;
    }
    VPNModelReserveTest() : VPNModelServersTest(TrustAnchors::certificates({authority().der})) {
        reserveAccess.token = "tok-1";
        // The device and token here repeat those given to the fake host, so its checks and the
        // stored access speak of the same device.
        reserveAccess.configuration =
            test::reserveAccess(catalogs, "device-1", "reserve-node", host.reserveURL(), now());
        // The ordinary refresh of a connection off the reserve entry.
        answerConfiguration(json::encode(reserveAccess.configuration, AccessAPI::serviceCoder()));
    }
    // Stores a ready DeviceAccess, where start() builds one from a JSON configuration; otherwise
    // the order of steps is the same.
    void startWith(const DeviceAccess& stored) {
        store.save(stored, SharedSecureStore::Account::active);
        makeModel();
        run(model->loadSavedState());
    }

    // Declared before the host, whose initializer uses it; members are built in the order of their
    // declaration.
    test::TestCertificate ca = authority();
    // The host reads the fixture's virtual clock on each call, so its times agree with those the
    // model sees after the test has moved the clock.
    test::FakeBootstrapHost host{ca, catalogs, {"device-1", "tok-1", [this] { return time->now(); }}};
    DeviceAccess reserveAccess;
};

TEST_F(VPNModelReserveTest, TheConnectPipelineGoesOntoTheReserveEntryAndTheSwitchBack) {
    defaults().setString("quillmere.startMode", "reserve");
    startWith(reserveAccess);
    QStringList labels;
    QObject::connect(model.get(), &VPNModel::connectionChangeLabelChanged,
                     [&] { labels << model->connectionChangeLabelValue(); });
    // With the tunnel down there is nothing to wait for.
    model->connect("user_connect");
    // This wait does not move the virtual clock, so a timed wait for a stop in the pipeline would
    // never end and the assertion would fail.
    ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); })) << model->errorValue().toStdString();
    EXPECT_TRUE(model->reserveSelected());
    EXPECT_EQ(defaults().boolean("quillmere.reserveSelected").value, true);
    EXPECT_EQ(host.requests().size(), 1u);
    // The reserve address in the daemon's saved configuration is what shows that the tunnel itself
    // was given the reserve entry, not just the model's flag.
    EXPECT_EQ(std::get<std::string>(savedProviderConfiguration().at("reserveURL")), host.reserveURL().text());
    EXPECT_EQ(labels, QStringList({QStringLiteral("Подключаемся при ограничениях…"), QString()}));

    labels.clear();
    const auto created = ferrowin->providers().created();
    ASSERT_TRUE(runAdvancing(model->setReserveSelected(false)));
    EXPECT_EQ(labels, QStringList({QStringLiteral("Возвращаем прежнее подключение…"), QString()}));
    EXPECT_FALSE(model->reserveSelected());
    EXPECT_EQ(defaults().boolean("quillmere.reserveSelected").value, false);
    EXPECT_EQ(ferrowin->providers().created(), created + 1);
    // On the way back the key has to disappear altogether from the saved configuration.
    EXPECT_FALSE(savedProviderConfiguration().contains("reserveURL"));
    ASSERT_TRUE(until([&] { return model->connected(); }));
    EXPECT_EQ(model->activeMode(), Mode::services);
    EXPECT_FALSE(model->intentionalStop());
}

// A reserve choice that cannot be stored still applies to this run: onto the
// reserve entry and back.
TEST_F(VPNModelReserveTest, AReserveChoiceThatCannotBeStoredStillSwitches) {
    defaults().setString("quillmere.startMode", "reserve");
    startWith(reserveAccess);
    // Comes after the start mode is written, since that write still has to succeed.
    breakDefaults();
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); })) << model->errorValue().toStdString();
    EXPECT_TRUE(model->reserveSelected());
    EXPECT_EQ(std::get<std::string>(savedProviderConfiguration().at("reserveURL")), host.reserveURL().text());

    ASSERT_TRUE(runAdvancing(model->setReserveSelected(false)));
    EXPECT_FALSE(model->reserveSelected());
    ASSERT_TRUE(until([&] { return model->connected(); }));
    EXPECT_EQ(model->activeMode(), Mode::services);
    EXPECT_FALSE(model->error() || model->busy() || model->changingConnection());
    EXPECT_EQ(defaultsFailures("quillmere.reserveSelected").size(), 2u);  // onto the reserve entry and off
}

TEST_F(VPNModelReserveTest, AnUnreadyReserveEntryLeavesEverythingAsItWas) {
    DeviceAccess unusable = reserveAccess;
    unusable.configuration.reserve->url = Url::parse("https://127.0.0.1/v1/reserve");
    // The refresh must answer with the same unusable entry; the usable one set in the constructor
    // would otherwise replace it in the stored access.
    const Json answer = json::encode(unusable.configuration, AccessAPI::serviceCoder());
    answerConfiguration(answer);
    startWith(unusable);
    connectAndWait(answer);
    const auto created = ferrowin->providers().created();
    QSignalSpy labels(model.get(), &VPNModel::connectionChangeLabelChanged);
    // The refusal must come before the running tunnel is touched: it stays connected, no stop is
    // marked as intended, and no change label appears.
    run(model->setReserveSelected(true));
    EXPECT_EQ(model->errorValue().toStdString(), ReserveBootstrap::notPreparedText);
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->intentionalStop());
    EXPECT_FALSE(model->busy());

    // Without a stored access the user is asked to sign in.
    store.remove(SharedSecureStore::Account::active);
    model->toggleConnection();
    ASSERT_TRUE(advanceUntil([&] { return !model->connected() && !model->busy(); }));
    makeModel();
    run(model->loadSavedState());
    run(model->setReserveSelected(true));
    EXPECT_TRUE(model->needsActivation());

    EXPECT_EQ(labels.count(), 0);
    EXPECT_FALSE(model->reserveSelected());
    // A setting that was never written counts as not selected.
    EXPECT_FALSE(defaults().boolean("quillmere.reserveSelected").value.value_or(false));
    EXPECT_EQ(ferrowin->providers().created(), created);
}

// Both ends of the wait are run on a session that does not stop by itself. Cancelling gives the
// switch up, with no new provider and the reserve entry not selected; running into the limit goes
// on with the switch and selects it.
TEST_F(VPNModelReserveTest, TheStopWaitEndsOnCancellationOrAfterTenSeconds) {
    struct Case {
        const char* what;
        bool cancel;
    };
    for (const Case c : {Case{"cancelled after two seconds", true}, Case{"a stop that never ends", false}}) {
        SCOPED_TRACE(c.what);
        defaults().setBool("quillmere.reserveSelected", false);
        startWith(reserveAccess);
        test::ProviderScript stuck;
        stuck.completesStop = false;
        ferrowin->providers().setScript(stuck);
        connectAndWait(json::encode(reserveAccess.configuration, AccessAPI::serviceCoder()));
        const auto old = provider();
        const auto created = ferrowin->providers().created();

        auto done = std::make_shared<bool>(false);
        // Spawned as a ModelTask because the first case needs a handle to cancel it.
        const ModelTask task = ModelTask::spawn(mainActor.get_executor(), model->setReserveSelected(true),
                                                [done](std::exception_ptr) { *done = true; });
        ASSERT_TRUE(until([&] { return model->changingConnection() && model->busy(); }));
        // Taken once the stop is under way, so the difference checked below covers the wait itself
        // and not the connecting before it.
        const double began = time->uptime();
        if (c.cancel) {
            ASSERT_TRUE(test::advanceProcessing(*time, 2));
            task.cancel();
            ASSERT_TRUE(until([&] { return *done; }));
            EXPECT_FALSE(model->reserveSelected());
            EXPECT_EQ(ferrowin->providers().created(), created);
        } else {
            ASSERT_TRUE(advanceUntil([&] { return *done; }));
            EXPECT_GE(time->uptime() - began, 10.0);
            // Reaching the limit is not a refusal: the choice is applied and saved although the
            // old session still has not stopped.
            EXPECT_TRUE(model->reserveSelected());
            EXPECT_EQ(defaults().boolean("quillmere.reserveSelected").value, true);
        }
        EXPECT_FALSE(model->changingConnection());
        // Ends the held session in both cases, so that the next round does not begin with a tunnel
        // that is still stopping.
        old->completeStop();
        ASSERT_TRUE(until([&] { return !model->busy() && !model->connected(); }));
        ferrowin->providers().setScript({});
    }
}

}  // namespace
}  // namespace qm
