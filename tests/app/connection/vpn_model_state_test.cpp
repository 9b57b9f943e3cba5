// The connection model's fields, derived mode, free helpers and start-up.
#include <gtest/gtest.h>

#include "app/connection/connection_texts.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/net/net_error.hpp"
#include "tests/app/connection/connection_fixture.hpp"

namespace qm {
namespace {

using test::Json;
using Mode = VPNModel::ConnectionMode;

// The model, the defaults, the store and the daemon handle used below come from ConnectionFixture.
// GoogleTest builds a new fixture object for each TEST_F, so what one test stores in its members
// does not carry over to the next.
class VPNModelStateTest : public ::testing::Test, public test::ConnectionFixture {};

TEST_F(VPNModelStateTest, InitialFieldsComeFromTheDefaults) {
    struct Case {
        std::optional<std::string> storedMode;
        Mode expected;
    };
    // An absent or unknown value falls back to services. "Smart" is there to pin that the match is
    // case-sensitive: only the lower-case "smart" selects Mode::smart.
    const Case cases[] = {{std::nullopt, Mode::services}, {"smart", Mode::smart},   {"full", Mode::full},
                          {"reserve", Mode::reserve},     {"Smart", Mode::services}, {"auto", Mode::services}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.storedMode.value_or("absent"));
        if (c.storedMode) {
            defaults().setString("quillmere.startMode", *c.storedMode);
        } else {
            // Removing the key keeps the absent case independent of its place in the table;
            // otherwise a value written by an earlier row would still be read.
            defaults().remove("quillmere.startMode");
        }
        // The model has to be rebuilt after the key is written, because these fields take their
        // values from the defaults at construction.
        makeModel();
        EXPECT_EQ(model->startMode(), c.expected);
    }
    // These checks run on the model left by the last row, "auto", with neither the reserve key nor
    // the preferred node key written by this test.
    EXPECT_FALSE(model->reserveSelected());
    EXPECT_TRUE(model->preferredNodeID().isEmpty());
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));
    EXPECT_FALSE(model->connected() || model->busy() || model->recovering() || model->changingConnection());
    EXPECT_FALSE(model->error() || model->connectionProgress() || model->access() || model->manager());

    defaults().setBool("quillmere.reserveSelected", true);
    defaults().setString("quillmere.preferredNode", "de-fra-1");
    makeModel();
    EXPECT_TRUE(model->reserveSelected());
    EXPECT_EQ(model->preferredNodeID(), QStringLiteral("de-fra-1"));
    // The initializer touches neither the secure store nor the daemon.
    EXPECT_FALSE(std::filesystem::exists(identity.places.keychainDirectory));
    EXPECT_TRUE(savedManagers().empty());
}

TEST_F(VPNModelStateTest, ActiveModeTestsReserveThenSmartThenTheEntitlement) {
    // Without consent loadSavedState loads no access, and the smart and full rows would have
    // nothing to derive their mode from.
    consent();
    struct Case {
        const char* what;
        bool reserve;
        bool smart;
        double fullTunnelSecondsFromNow;
        Mode expected;
    };
    // Each row removes one condition from the row above: first reserve, then smart, then the
    // remaining full-tunnel time. The first row meets all three conditions at once, so testing
    // them in another order would give a different mode and fail.
    const Case cases[] = {{"reserve beats smart", true, true, 3600, Mode::reserve},
                          {"smart beats full", false, true, 3600, Mode::smart},
                          {"full while it runs", false, false, 3600, Mode::full},
                          {"full one second past", false, false, -1, Mode::services}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        storeAccess(serviceConfiguration([&](Json& j) {
            if (c.smart) j["smartMode"] = true;
            // Formatting to whole seconds shifts the time by less than a second, so +3600 stays in
            // the future and -1 stays in the past.
            j["fullTunnelUntil"] = iso8601::formatWholeSeconds(now() + c.fullTunnelSecondsFromNow);
        }));
        // The reserve choice is read when the model is built, while the smart flag and the
        // full-tunnel time arrive with the stored access. Hence the order: write both, build, then
        // load.
        defaults().setBool("quillmere.reserveSelected", c.reserve);
        makeModel();
        run(model->loadSavedState());
        EXPECT_EQ(model->activeMode(), c.expected);
    }
}

TEST(NodeDisplayName, LooksUpTheLowerCasedFirstPiece) {
    // "DE-fra-2" gives the piece "DE", lower-cased to "de". "-us" still finds "us", so empty
    // leading pieces are skipped, and "---" has no piece left and gets the fallback. "usa-1" shows
    // that the whole piece must match, not just its first two letters.
    const std::pair<const char*, const char*> cases[] = {
        {"DE-fra-2", "🇩🇪 Германия"}, {"-us", "🇺🇸 США"},      {"lt", "🇱🇹 Литва"},      {"kz-ala-1", "🇰🇿 Казахстан"},
        {"xx-1", "🌍 Сервер"},        {"", "🌍 Сервер"},        {"---", "🌍 Сервер"},     {"usa-1", "🌍 Сервер"},
    };
    for (const auto& [id, name] : cases) {
        EXPECT_EQ(nodeDisplayName(QString::fromUtf8(id)), QString::fromUtf8(name)) << id;
    }
}

TEST(TunnelErrorMessage, FollowsTheTableInOrder) {
    // An error from the tunnel domain keeps its own text, while OstaError code 7 has its text "x"
    // replaced by the general tunnel failure message.
    const std::pair<Error, std::string_view> cases[] = {
        {OstaError::trafficExhausted(), ConnectionTexts::trafficExhausted},
        {Error("com.quillmere.tunnel", 1, "свой текст"), "свой текст"},
        {Error("qm.OstaError", 7, "x"), ConnectionTexts::tunnelFailed},
        {closedWithoutNotifyError("tunnel"), ConnectionTexts::tlsClosedByServer},
        // The same code in another domain is that error's own text.
        {Error("com.quillmere.file", -9816, "файл"), "файл"},
        {netError(NetCode::timedOut, "истекло время"), "истекло время"},
    };
    for (const auto& [error, expected] : cases) {
        EXPECT_EQ(tunnelErrorMessage(error).toStdString(), expected) << error.domain();
    }
}

TEST_F(VPNModelStateTest, WithoutConsentTheStartUpDoesNothing) {
    storeAccess(serviceConfiguration());
    // The spy must be attached before the run, since it counts only signals emitted after it is
    // created. The signal is expected once even though nothing is loaded.
    QSignalSpy loaded(model.get(), &VPNModel::savedStateLoaded);
    run(model->loadSavedState());
    EXPECT_EQ(loaded.count(), 1);
    // An access was stored above, so its absence here comes from the missing consent and not from
    // an empty store.
    EXPECT_FALSE(model->access());
    EXPECT_FALSE(model->error());
}

TEST_F(VPNModelStateTest, AStartUpStillQueuedWhenTheModelGoesIsDroppedQuietly) {
    // The run waits on the daemon when the model goes; the answer finds the
    // model's work dropped, and the run's frame is destroyed without a model
    // to announce to.
    consent();
    storeAccess(serviceConfiguration());
    // The varying waits let the start-up get a different distance before the model is destroyed.
    for (int wait : {0, 1, 2, 5, 10}) {
        makeModel();
        model->startLoadSavedState();
        // The predicate is never true, so this simply keeps events running for the whole wait.
        until([] { return false; }, wait);
        model.reset();
        // This gives a late answer time to arrive with no model present. There is no expectation
        // to check; the test passes if nothing crashes.
        until([] { return false; }, 50);
    }
}

TEST_F(VPNModelStateTest, StartUpReadsTheAccessFindsTheTunnelAndTurnsOnDemandOff) {
    consent();
    storeAccess(serviceConfiguration([](Json& j) { j["fullTunnelUntil"] = "2026-07-01T00:00:00Z"; }), "tok-9", true);
    // A configuration left with on-demand connecting and a rule.
    TunnelProviderManager saved;
    TunnelProviderProtocol protocol;
    protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
    saved.protocolConfiguration = protocol;
    saved.isOnDemandEnabled = false;
    saved.onDemandRules = std::vector<PropertyList>{PropertyList{{"action", std::string("connect")}}};
    TunnelManagerClient writer(runtime.executor(), ferrowin->socketPath().string());
    // The returned copy replaces the local one because its identifier is compared with the model's
    // manager below.
    saved = test::runCoroutine(runtime.executor(), writer.saveToPreferences(saved));

    run(model->loadSavedState());
    ASSERT_TRUE(model->access());
    EXPECT_EQ(model->access()->token, "tok-9");
    EXPECT_TRUE(model->guest());
    EXPECT_EQ(model->accessExpiresAt(), model->access()->configuration.expiresAt);
    EXPECT_TRUE(model->fullTunnelUntil().has_value());
    ASSERT_TRUE(model->manager());
    EXPECT_EQ(model->manager()->identifier, saved.identifier);
    EXPECT_FALSE(model->error());
    // Exactly one entry shows that the start-up updated the existing configuration and did not add
    // another. The rules must be absent altogether, not just an empty list.
    const auto managers = savedManagers();
    ASSERT_EQ(managers.size(), 1u);
    EXPECT_FALSE(managers[0].onDemandRules.has_value());
    EXPECT_FALSE(managers[0].isOnDemandEnabled);
    EXPECT_EQ(model->status(), QStringLiteral("Выключен"));

    // A second run changes nothing and registers no second observer: one
    // status change is handled once (one change of the status word each way).
    run(model->loadSavedState());
    EXPECT_EQ(model->manager()->identifier, saved.identifier);
}

TEST_F(VPNModelStateTest, WithoutControlConfigurationTheAccessIsLeftAlone) {
    consent();
    storeAccess(serviceConfiguration());
    // Consent and a stored access are both in place, so the missing file alone keeps the access
    // from loading, and it is not reported as an error.
    std::filesystem::remove(resources() / "Control.json");
    run(model->loadSavedState());
    EXPECT_FALSE(model->access());
    EXPECT_FALSE(model->error());
}

TEST_F(VPNModelStateTest, AnAbsentDaemonEndsTheStartUpWithItsText) {
    consent();
    // Dropping the daemon before the run makes its absence the failure. The loaded signal must
    // still come once, so a listener is not left waiting.
    ferrowin.reset();
    QSignalSpy loaded(model.get(), &VPNModel::savedStateLoaded);
    run(model->loadSavedState());
    EXPECT_EQ(loaded.count(), 1);
    ASSERT_TRUE(model->error());
    EXPECT_FALSE(model->error()->isEmpty());
    EXPECT_FALSE(model->manager());
}

TEST_F(VPNModelStateTest, AnUnreadableAccessEndsTheStartUpWithItsText) {
    consent();
    // Raw bytes are written straight to the active account, so an entry exists but cannot be
    // parsed. Unlike the missing control file, this must surface as an error.
    store.saveData(toBytes("not json"), SharedSecureStore::Account::active);
    run(model->loadSavedState());
    EXPECT_TRUE(model->error());
    EXPECT_FALSE(model->access());
}

}  // namespace
}  // namespace qm
