// The connect step: the tunnel configuration, its checks and failures, the
// start option, and the status tracking of the tunnel that follows.
#include <gtest/gtest.h>

#include "app/connection/connection_texts.hpp"
#include "app/connection/tunnel_secret_item.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/store/atomic_file.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_diagnostics_event.hpp"
#include "tests/app/connection/connection_fixture.hpp"
#include "tunnel/provider/provider_configuration.hpp"

namespace qm {
namespace {

using test::Json;
using tunnelhost::TunnelStatus;

// Builds the daily package as the service reports it. Only the remaining seconds vary; the byte
// budget stays untouched at 1000 of 1000, so a case that changes the outcome does so through time
// alone.
Json dailyFree(std::int64_t secondsRemaining) {
    return {{"enabled", true},      {"registrationRequired", false}, {"eligible", true},
            {"secondsRemaining", secondsRemaining}, {"bytesRemaining", 1000}, {"dailyMinutes", 30},
            {"dailyBytes", 1000},   {"resetsAt", "2026-06-02T00:00:00Z"}};
}

// googletest builds a new fixture object for each test, so nothing carries over between tests.
// Within one test prepare() may be called repeatedly, which is how the table tests below give each
// row a fresh start.
class VPNModelConnectTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    // Consent is given once per test, ahead of its body; prepare() does not repeat it.
    VPNModelConnectTest() { consent(); }

    // A fresh daemon and model, the access stored and the service's answer set.
    void prepare(const Json& stored, const std::optional<Json>& answer) {
        // The old model goes first, so it is no longer there while its daemon is being exchanged.
        model.reset();
        // The new daemon is constructed before the assignment destroys the old one, so two exist
        // for a moment. The counter keeps their folders apart (ferrowin-1, ferrowin-2) and stops a
        // later round from finding configurations saved by an earlier one.
        ferrowin = std::make_unique<test::ScriptedFerrowin>(runtime, home.path() / ("ferrowin-" + std::to_string(++daemons_)));
        storeAccess(stored);
        // Without an answer the route is left alone, and the caller scripts it, as the
        // unreachable-service test does.
        if (answer) answerConfiguration(*answer);
        makeModel();
        // The access has to be in the store by now, because this load is what gives the new model
        // its saved state.
        run(model->loadSavedState());
    }
    // Rereads what the daemon has saved and returns a reference into saved_, so the next call
    // invalidates it; callers take a copy. It also fills saved_ for checks on the manager and
    // protocol, which therefore come after this call. With nothing saved, at(0) throws and ends
    // the test.
    const PropertyList& savedProvider() {
        saved_ = savedManagers();
        EXPECT_EQ(saved_.size(), 1u);
        return *saved_.at(0).protocolConfiguration->providerConfiguration;
    }
    // Asks the store itself for the reference to an item, so a test can compare the bytes the app
    // wrote without knowing their layout. The identity must have its keychain group, since the
    // optional is dereferenced unchecked.
    Bytes reference(std::string_view service, std::string_view account) {
        SecureFileStore items = services->secureItems();
        return items
            .reference({*identity.infoString(InfoKey::keychainGroup), std::string(service), std::string(account)})
            .data;
    }

    // Owns the managers that savedProvider() last read; references into them live until its next
    // call.
    std::vector<TunnelProviderManager> saved_;
    // Numbers the daemons' folders within one test.
    int daemons_ = 0;
};

TEST_F(VPNModelConnectTest, WritesTheConfigurationAndStartsTheTunnelWithTheBootstrap) {
    // The stored access has no smart nodes and the answer has n1. Finding n1 in the written
    // configuration and in the kept access therefore proves that the refreshed answer was used,
    // not the stored one.
    const Json answer = serviceConfiguration([](Json& j) { j["smartNodeIDs"] = Json::array({"n1"}); });
    prepare(serviceConfiguration(), answer);
    QStringList progress;
    // Connected before the step runs, so the first text is not missed. The expected list ends with
    // an empty string, which is the progress being cleared.
    QObject::connect(model.get(), &VPNModel::connectionProgressChanged,
                     [&] { progress << model->connectionProgressValue(); });

    run(model->prepareConnection());
    // prepareConnection() returns once the start is under way; the connected state follows through
    // status changes, so it has to be waited for.
    ASSERT_TRUE(until([&] { return model->connected(); })) << model->errorValue().toStdString();
    EXPECT_EQ(model->status(), QStringLiteral("Подключён"));
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->error());
    EXPECT_EQ(progress, (QStringList{QStringLiteral("Обновляем параметры подключения…"),
                                     QStringLiteral("Настраиваем VPN на устройстве…"), QString()}));

    // The start option, byte for byte.
    const auto options = provider()->options();
    // Stops here if there are no options, because the next lines dereference them.
    ASSERT_TRUE(options);
    ASSERT_EQ(options->size(), 1u);
    // Compared as text and not as parsed JSON, so key order and spacing count too. std::get throws
    // if the value was stored as anything but bytes.
    EXPECT_EQ(toString(std::get<Bytes>(options->at("com.quillmere.direct.bootstrap"))),
              R"({"token":"tok-1","settings":{"kind":"direct-sync"}})");

    // The configuration, key by key and type by type.
    const PropertyList provider = savedProvider();
    // Valid because savedProvider() has just filled saved_.
    const auto& manager = saved_.at(0);
    const auto& protocol = *manager.protocolConfiguration;
    EXPECT_EQ(manager.localizedDescription, "Квиллмир");
    EXPECT_TRUE(manager.isEnabled);
    EXPECT_FALSE(manager.isOnDemandEnabled);
    EXPECT_FALSE(manager.onDemandRules);
    EXPECT_EQ(protocol.serverAddress, "203.0.113.1");
    // In the services mode the tunnel does not claim all networks and its routes are enforced; the
    // mode table below checks that the two flags swap for a full tunnel.
    EXPECT_FALSE(protocol.includeAllNetworks);
    EXPECT_FALSE(protocol.excludeLocalNetworks);
    EXPECT_TRUE(protocol.enforceRoutes);
    // What is saved is a reference to the stored secret, to be resolved through the secure store,
    // and not the secret itself.
    EXPECT_EQ(protocol.passwordReference, reference("OstaVPN", "test-device"));
    EXPECT_EQ(protocol.passwordReference->size(), SecureFileStore::referenceSize);

    // The values carry their exact types, because the comparison covers the type as well as the
    // content: the port has to be a 64-bit integer. A services tunnel still writes
    // preferredNodeID, as an empty string, so leaving the key out would fail here.
    PropertyList expected{
        {"port", std::int64_t{443}},
        {"certificate", test::nodeCertificate()},
        {"nodeCatalog", base64::decode(answer["catalog"].get<std::string>()).value()},
        {"smartMode", false},
        {"smartNodeOrder", std::vector<std::string>{"n1"}},
        {"catalogKey", catalogs.publicKey()},
        {"fullTunnelExpected", false},
        {"preferredNodeID", std::string()},
        {"directCredentialVersion", std::int64_t{1}},
        {"uiProgressReference", reference("Quillmere.UIProgress", "current")},
    };
    // Copied so that an entry can be erased without touching what was read.
    PropertyList written = provider;
    // The attempt's value cannot be predicted, so just its presence, string type and length of 36
    // are checked. It is then erased, which lets the rest be compared as a whole, where a surplus
    // key fails as surely as a missing one.
    const auto attempt = propertyListGet<std::string>(written, "uiProgressAttempt");
    ASSERT_TRUE(attempt);
    EXPECT_EQ(attempt->size(), 36u);
    written.erase("uiProgressAttempt");
    EXPECT_EQ(written, expected);

    // The refreshed access is kept.
    EXPECT_EQ(model->access()->configuration.smartNodeIDs, std::vector<std::string>{"n1"});
    // The model's copy and the stored one are checked separately, since the next launch would load
    // the stored one.
    EXPECT_EQ(store.load<DeviceAccess>(SharedSecureStore::Account::active)->configuration.smartNodeIDs,
              std::vector<std::string>{"n1"});
}

// Runs the connect step for three answers and checks the saved configuration twice: as raw keys,
// and through the reader that the tunnel uses. A key renamed or retyped on one side alone shows up
// in one of the two.
TEST_F(VPNModelConnectTest, TheModeDecidesCatalogNodeAndFlags) {
    // The rows that set this as fullTunnelUntil are the ones that expect a full tunnel.
    const std::string future = "2026-07-01T00:00:00Z";
    struct Case {
        const char* what;
        // Edits the service's answer; the stored access stays the same in all rows, so the outcome
        // depends on the refresh.
        std::function<void(Json&)> answer;
        bool smartMode;
        bool fullTunnelExpected;
        std::string preferredNodeID;
        std::vector<std::string> order;
        std::string host;
    };
    const Case cases[] = {
        {"services ignores the chosen server", [](Json&) {}, false, false, "", {}, "203.0.113.1"},
        {"full writes the chosen server", [&](Json& j) { j["fullTunnelUntil"] = future; }, false, true, "de-1", {}, "203.0.113.1"},
        {"smart uses the smart catalog and no chosen server",
         [&](Json& j) {
             // Smart mode and the full tunnel are set together, and both flags must come through.
             // The chosen server stays empty all the same.
             j["smartMode"] = true;
             j["fullTunnelUntil"] = future;
             // The order is written as received, s2 before s1, although s2 has no entry in the
             // catalog below.
             j["smartNodeIDs"] = Json::array({"s2", "s1"});
             j["smartCatalog"] = signedCatalog({test::makeNode("s0", "203.0.113.8", "draining"),
                                                test::makeNode("s1", "203.0.113.9")},
                                               "smart");
         },
         true, true, "", {"s2", "s1"}, "203.0.113.9"},
    };
    // Set once for all rows: the full row must write de-1, while the services and smart rows must
    // leave it out even though it is stored.
    defaults().setString("quillmere.preferredNode", "de-1");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        prepare(serviceConfiguration(), serviceConfiguration(c.answer));
        run(model->prepareConnection());
        ASSERT_TRUE(until([&] { return model->connected(); })) << model->errorValue().toStdString();
        // Taken as a copy, and needed before saved_ is used below.
        const PropertyList provider = savedProvider();
        EXPECT_EQ(propertyListGet<bool>(provider, "smartMode"), c.smartMode);
        EXPECT_EQ(propertyListGet<bool>(provider, "fullTunnelExpected"), c.fullTunnelExpected);
        EXPECT_EQ(propertyListGet<std::string>(provider, "preferredNodeID"), c.preferredNodeID);
        EXPECT_EQ(propertyListGet<std::vector<std::string>>(provider, "smartNodeOrder"), c.order);
        // None of the answers brings a reserve, so the key is absent and not empty; the reader
        // reports the same further down.
        EXPECT_FALSE(provider.contains("reserveURL"));
        const auto& protocol = *saved_.at(0).protocolConfiguration;
        EXPECT_EQ(protocol.serverAddress, c.host);
        EXPECT_EQ(protocol.includeAllNetworks, c.fullTunnelExpected);
        // The two flags are opposites: a full tunnel includes all networks and does not enforce
        // routes, and the services mode does the reverse.
        EXPECT_EQ(protocol.enforceRoutes, !c.fullTunnelExpected);

        // The tunnel reads what the app wrote, with nothing refused or lost.
        const ProviderConfiguration read = ProviderConfiguration::read(protocol);
        EXPECT_EQ(read.port, 443);
        EXPECT_EQ(read.smartMode, c.smartMode);
        EXPECT_EQ(read.fullTunnelExpected, c.fullTunnelExpected);
        EXPECT_EQ(read.preferredNodeID, c.preferredNodeID);
        EXPECT_EQ(read.smartNodeOrder, c.order);
        EXPECT_EQ(read.nodeCatalog, propertyListGet<Bytes>(provider, "nodeCatalog"));
        EXPECT_EQ(read.catalogKey, catalogs.publicKey());
        EXPECT_EQ(read.uiProgressReference, propertyListGet<Bytes>(provider, "uiProgressReference"));
        EXPECT_EQ(read.uiProgressAttempt, propertyListGet<std::string>(provider, "uiProgressAttempt").value_or(""));
        EXPECT_FALSE(read.reserve);
    }
}

// Each row breaks one thing and expects its exact text, its flags and no tunnel. The order within
// a round matters: change edits the two configurations, prepare() builds the model from them, and
// before then breaks the surroundings of a model that has already loaded.
TEST_F(VPNModelConnectTest, FailuresEndWithTheirTextAndNoStart) {
    struct Case {
        const char* what;
        // Gets the stored access and the service's answer separately, since the expired row needs
        // an old stored access while the others spoil the answer or the surroundings.
        std::function<void(Json& stored, Json& answer)> change;
        // May be empty; the loop tests it before calling.
        std::function<void()> before;
        std::string error;
        bool deviceLimit = false;
        bool trafficExhausted = false;
        bool accessRequired = false;
    };
    const auto none = [](Json&, Json&) {};
    // A text sent by the service is shown as it is, and the app's own text stands in when there is
    // none. The expired row needs both halves: an unreachable service alone falls back to the
    // stored access, as the next test shows.
    const Case cases[] = {
        {"no catalog key", none, [&] { std::filesystem::remove(resources() / "catalog-public.key"); },
         "Нет ключа сервиса доступа"},
        {"device limit with the service's text", [](Json&, Json& a) {
             a["connectionAllowed"] = false;
             a["connectionError"] = "Лимит устройств";
         }, {}, "Лимит устройств", true},
        {"device limit without a text", [](Json&, Json& a) { a["connectionAllowed"] = false; }, {},
         std::string(ConnectionTexts::deviceLimit), true},
        {"smart mode without its catalog", [](Json&, Json& a) { a["smartMode"] = true; }, {},
         "Умный режим пока недоступен. Выбери другой режим."},
        {"traffic used up", [](Json&, Json& a) { a["ordinaryTraffic"] = {{"exhausted", true}}; }, {},
         std::string(ConnectionTexts::trafficExhausted), false, true},
        {"unreachable with an expired access", [](Json& s, Json&) { s["expiresAt"] = "2020-01-01T00:00:00Z"; },
         [&] { plane.route("/v1/access/config", test::FakeReply::closeWithoutAnswer()); }, "Срок доступа закончился"},
        {"authorization rejected", none,
         [&] { plane.route("/v1/access/config", test::FakeReply::json(R"({"error":"нет"})", 401)); },
         std::string(ConnectionTexts::accessRequired), false, false, true},
        {"no access group", none,
         [&] {
             // An app without the group: its services and model are made anew.
             identity.infoKeys.erase(std::string(InfoKey::keychainGroup));
             makeServices();
             makeModel();
         },
         "Не настроена группа хранения ключей"},
    };
    // Kept as a copy, because a row may change the fixture's identity.
    const auto original = identity;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes a changed identity before the next row. The services are made again because they
        // were built from the changed one; prepare() then supplies the model.
        if (identity.infoKeys != original.infoKeys) {
            identity = original;
            makeServices();
        }
        // The first row deletes this file, so it is written again in each round.
        writeFile("catalog-public.key", catalogs.publicKey());
        Json stored = serviceConfiguration();
        Json answer = serviceConfiguration();
        c.change(stored, answer);
        prepare(stored, answer);
        if (c.before) c.before();
        run(model->prepareConnection());
        EXPECT_EQ(model->errorValue().toStdString(), c.error);
        // The three flags default to false in the table, so a row that names none of them also
        // checks that no flag is raised by mistake.
        EXPECT_EQ(model->deviceLimitReached(), c.deviceLimit);
        EXPECT_EQ(model->trafficExhausted(), c.trafficExhausted);
        EXPECT_EQ(model->accessRequired(), c.accessRequired);
        // The counter can be compared with 1 because every round has a new model.
        EXPECT_EQ(model->accessRejections(), c.accessRequired ? 1 : 0);
        // Meaningful per row because prepare() brought a new daemon, so a provider from an earlier
        // round cannot be seen here.
        EXPECT_FALSE(provider()) << "no tunnel was started";
        EXPECT_FALSE(model->busy());
        EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    }
}

TEST_F(VPNModelConnectTest, AnUnreachableServiceFallsBackToTheStoredAccessWhileItLasts) {
    // No answer is set, as the route is scripted on the next line to drop the connection.
    prepare(serviceConfiguration(), std::nullopt);
    plane.route("/v1/access/config", test::FakeReply::closeWithoutAnswer());
    const auto before = model->access();
    run(model->prepareConnection());
    ASSERT_TRUE(until([&] { return model->connected(); })) << model->errorValue().toStdString();
    // The failed refresh must leave the access as it was, neither cleared nor partly replaced.
    EXPECT_EQ(model->access(), before);
}

TEST_F(VPNModelConnectTest, WithoutAccessItAsksForActivationQuietly) {
    // prepare() is not used here, since it would store an access. The model is made after the
    // removal so that it loads an empty store.
    store.remove(SharedSecureStore::Account::active);
    makeModel();
    run(model->loadSavedState());
    run(model->prepareConnection());
    EXPECT_TRUE(model->needsActivation());
    // Missing access is a state with its own flag and not an error, so no text may appear.
    EXPECT_FALSE(model->error());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(provider());
}

TEST_F(VPNModelConnectTest, ADaemonThatWentAwayEndsWithItsText) {
    prepare(serviceConfiguration(), serviceConfiguration());
    // Taken away after the model has loaded, so the failure falls in the connect step itself.
    ferrowin.reset();
    run(model->prepareConnection());
    // The text is not pinned, just that there is one. The assertion also guards the dereference
    // that follows.
    ASSERT_TRUE(model->error());
    EXPECT_FALSE(model->error()->isEmpty());
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->connected());
}

TEST_F(VPNModelConnectTest, TheActivationsAnswersReachTheModel) {
    prepare(serviceConfiguration(), serviceConfiguration());
    // With no answer set in advance, the activation stays open until the test answers it.
    activator->answerAtOnce.reset();
    bool done = false;
    // Spawned and not passed to run(), because the test has to act while the step is still waiting
    // for the activation.
    boost::asio::co_spawn(mainActor.get_executor(), model->prepareConnection(), [&](std::exception_ptr) { done = true; });
    // The request must have arrived before the test can answer it.
    ASSERT_TRUE(until([&] { return activator->requests().size() == 1; }));
    activator->askForApproval();
    // The approval question does not end the step; it shows as progress, and the step goes on
    // waiting for the final answer.
    ASSERT_TRUE(until([&] { return model->connectionProgress() && model->connectionProgress()->startsWith("Разреши"); }));
    activator->fail("нет прав");
    ASSERT_TRUE(until([&] { return done; }));
    // The reason given by the activation is appended to the app's own sentence.
    EXPECT_EQ(model->errorValue(), QStringLiteral("Не удалось включить VPN-расширение: нет прав"));
    EXPECT_FALSE(model->busy());
}

TEST_F(VPNModelConnectTest, ACancelledTaskChangesNothing) {
    prepare(serviceConfiguration(), serviceConfiguration());
    bool done = false;
    auto task = ModelTask::spawn(mainActor.get_executor(), model->prepareConnection(), [&](std::exception_ptr) { done = true; });
    // Cancelled without any waiting after the spawn, so the step gets no chance to reach the
    // tunnel.
    task.cancel();
    // The completion handler runs for a cancelled task as well, and the checks wait for it so that
    // nothing is still in progress.
    ASSERT_TRUE(until([&] { return done; }));
    EXPECT_FALSE(model->busy());
    EXPECT_FALSE(model->connectionProgress());
    EXPECT_FALSE(provider());
}

TEST_F(VPNModelConnectTest, AnUnexpectedEndFetchesTheTunnelsErrorOnce) {
    prepare(serviceConfiguration(), serviceConfiguration());
    // Set after prepare(), because the script belongs to the daemon and prepare() replaces that.
    test::ProviderScript script;
    script.start.reset();  // the start waits for the test
    ferrowin->providers().setScript(script);
    QStringList statuses;
    QObject::connect(model.get(), &VPNModel::statusChanged, [&] { statuses << model->status(); });

    run(model->prepareConnection());
    // The step has returned, yet the start is still open, so the busy state here comes from the
    // tunnel's status.
    ASSERT_TRUE(until([&] { return provider() && model->status() == QStringLiteral("Подключаем"); }));
    EXPECT_TRUE(model->busy());
    provider()->completeStart();
    ASSERT_TRUE(until([&] { return model->connected(); }));
    provider()->cancelWithError(OstaError::trafficExhausted());
    // Waits for the flag and not for the status, because the tunnel's error is fetched after the
    // status has reported the end.
    ASSERT_TRUE(until([&] { return model->trafficExhausted(); }));
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::trafficExhausted);
    EXPECT_FALSE(model->connected());
    EXPECT_FALSE(model->busy());
    // The first, a middle and the last status are checked, leaving room for further ones in
    // between.
    EXPECT_EQ(statuses.first(), QStringLiteral("Подключаем"));
    EXPECT_TRUE(statuses.contains(QStringLiteral("Подключён")));
    EXPECT_EQ(statuses.last(), QStringLiteral("Выключен"));

    // An answer of an older generation, or an empty one, is dropped.
    model->handleDisconnectError(OstaError::message("старое"), model->disconnectErrorGeneration() - 1);
    model->handleDisconnectError(std::nullopt, model->disconnectErrorGeneration());
    EXPECT_EQ(model->errorValue().toStdString(), ConnectionTexts::trafficExhausted);
    // The same call with the current generation and a real error does replace the text, which
    // shows that the two before it were dropped for their content.
    model->handleDisconnectError(OstaError::message("сейчас"), model->disconnectErrorGeneration());
    EXPECT_EQ(model->errorValue(), QStringLiteral("сейчас"));
}

// Each status the system reports that differs from the last becomes one
// diagnostics event: its code and kind from the status, the start mode, and
// whether the app itself is stopping the tunnel.
TEST_F(VPNModelConnectTest, EachNewSystemStatusIsOneDiagnosticsEvent) {
    // Set before prepare(), so that the status found while loading is recorded too.
    ASSERT_TRUE(services->diagnostics()->setConsent(true));
    // kind, code, mode and policy of the stored status events, in order.
    auto statusEvents = [&] {
        // Events are written on the diagnostics queue; draining it makes the file current before
        // it is read.
        test::drainQueue(services->diagnostics()->queue());
        std::vector<std::vector<std::string>> lines;
        Bytes data;
        // A file that cannot be read, for instance because none has been written yet, counts as no
        // events, so the waiting below simply tries again.
        if (atomicfile::readFile(services->diagnostics()->file(), data, ConnectionDiagnostics::maximumFileBytes) != 0) {
            return lines;
        }
        for (const auto& e : json::decodeBytes<ConnectionDiagnostics::Pending>(data).events) {
            // Other diagnostics share the file, so the prefix picks out the status events.
            if (e.code.starts_with("system_")) lines.push_back({e.kind, e.code, e.mode, e.policy});
        }
        return lines;
    };
    // A lower bound is enough for waiting; the comparison at the end catches a surplus event.
    auto eventsReach = [&](std::size_t count) { return until([&] { return statusEvents().size() >= count; }); };

    prepare(serviceConfiguration(), serviceConfiguration());
    // Loading alone already reports the disconnected state as the first event.
    ASSERT_TRUE(eventsReach(1));
    test::ProviderScript script;
    script.start.reset();
    // Holds the tunnel in its stopping state until completeStop(), so that disconnecting and
    // disconnected can be seen apart.
    script.completesStop = false;
    ferrowin->providers().setScript(script);
    run(model->prepareConnection());
    ASSERT_TRUE(eventsReach(2));
    provider()->completeStart();
    // Each step waits for its event before the next one is caused. Otherwise a short-lived status
    // could be gone before the model looked at it, and its event would be missing.
    ASSERT_TRUE(eventsReach(3));
    provider()->setReasserting(true);
    ASSERT_TRUE(eventsReach(4));
    provider()->setReasserting(false);
    ASSERT_TRUE(eventsReach(5));
    // From here on the app is the one stopping, so events six and seven carry intentional_stop
    // where the first five carry automatic.
    model->disconnect("user_disconnect");
    ASSERT_TRUE(eventsReach(6));
    provider()->completeStop();
    ASSERT_TRUE(eventsReach(7));
    // Refreshes that find the same status add nothing.
    model->handleStatusChange();
    model->handleStatusChange();

    // Read from the model, so the test does not depend on which start mode is the default.
    const std::string mode(VPNModel::rawValue(model->startMode()));
    // Connected appears twice because reasserting lay between, and an event is compared with the
    // last status, not with all earlier ones.
    EXPECT_EQ(statusEvents(), (std::vector<std::vector<std::string>>{
                                  {"stop", "system_disconnected", mode, "automatic"},
                                  {"connect", "system_connecting", mode, "automatic"},
                                  {"ready", "system_connected", mode, "automatic"},
                                  {"connect", "system_reasserting", mode, "automatic"},
                                  {"ready", "system_connected", mode, "automatic"},
                                  {"connect", "system_disconnecting", mode, "intentional_stop"},
                                  {"stop", "system_disconnected", mode, "intentional_stop"},
                              }));
}

TEST_F(VPNModelConnectTest, TheDailyFreeWarningComesTwoMinutesBeforeTheEnd) {
    // The delay is the remaining time less 120 seconds: 600 gives 480. For 100 that would be -20,
    // so it is raised to 1 and the warning comes almost at once. With nothing remaining there is
    // no warning.
    const std::pair<std::int64_t, std::optional<double>> cases[] = {{600, 480.0}, {100, 1.0}, {0, std::nullopt}};
    for (const auto& [remaining, delay] : cases) {
        SCOPED_TRACE(remaining);
        // The warning asks for the package's state first.
        plane.route("/v1/access/daily-free", test::FakeReply::json(dailyFree(remaining).dump()));
        // The access carries the same remaining time as the route above, so both sources agree.
        prepare(serviceConfiguration(), serviceConfiguration([&](Json& j) {
                    j["dailyFreeActive"] = true;
                    j["dailyFree"] = dailyFree(remaining);
                }));
        run(model->prepareConnection());
        ASSERT_TRUE(until([&] { return model->connected(); }));
        if (delay) {
            // The counts are per round: one warning is expected in the second round as well, not
            // two.
            ASSERT_TRUE(until([&] { return notifier->added.size() == 1; }));
            EXPECT_EQ(notifier->added[0].identifier, "daily-free-warning");
            EXPECT_EQ(notifier->added[0].title, "Бесплатный VPN скоро закончится");
            EXPECT_EQ(notifier->added[0].delaySeconds, *delay);
        }
        // The end of the connected period withdraws it.
        provider()->cancelWithError(std::nullopt);
        ASSERT_TRUE(until([&] { return !model->connected(); }));
        // The removal is the last step in the row without a warning too, so it does not depend on
        // one having been added.
        EXPECT_EQ(notifier->steps.back(), "remove daily-free-warning");
        EXPECT_EQ(notifier->added.size(), delay ? 1u : 0u);
    }
}

TEST_F(VPNModelConnectTest, NoWarningWithoutPermission) {
    plane.route("/v1/access/daily-free", test::FakeReply::json(dailyFree(600).dump()));
    prepare(serviceConfiguration(), serviceConfiguration([&](Json& j) {
                j["dailyFreeActive"] = true;
                j["dailyFree"] = dailyFree(600);
            }));
    // Set after prepare(), so that it applies to the notifier of the model under test.
    notifier->authorization = NotificationAuthorization::denied;
    run(model->prepareConnection());
    ASSERT_TRUE(until([&] { return model->connected(); }));
    // Gives a warning that is already on its way the chance to arrive before its absence is
    // checked.
    QCoreApplication::processEvents();
    EXPECT_TRUE(notifier->added.empty());
    // Arming and delivering are separate: the refusal stops the notification, while the model
    // still counts the warning as armed.
    EXPECT_TRUE(model->dailyWarningArmed());
}

}  // namespace
}  // namespace qm
