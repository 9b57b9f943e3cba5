/*
 * Runs the device link sheet against a fake service on a virtual clock. A sheet stores its key,
 * asks for a ticket, then polls until the ticket is approved, expires or the sheet closes; the
 * tests follow this through its state, its callbacks and the requests the plane recorded. Virtual
 * time moves only when a test advances it, while requests and answers travel through the real
 * event loop. So a test first waits for a state, then advances, and settles before it advances
 * again or claims that nothing was sent.
 */
#include "app/billing/views/pim_device_link_presenter.hpp"

#include <gtest/gtest.h>

#include "shared/controlplane/access_api_error.hpp"
#include "tests/app/billing/device_link_fixture.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm {
namespace {

using test::FakeDeviceLink;
using test::FakeReply;
using test::Json;
using Account = SharedSecureStore::Account;

// Shown when the service fails a poll with a 502. An answer that arrives but cannot be read must
// give some other text.
const std::string uncertainText = "Не получили подтверждение запроса. Обнови экран перед повтором.";

class DeviceLinkPresenterTest : public test::BillingFixture, public ::testing::Test {
protected:
    DeviceLinkPresenterTest() : link(plane, time) {}
    // The sheet goes first, and the event loop then runs a little longer so that work it left
    // behind can end while the plane and the clock, which belong to the base fixture, still exist.
    ~DeviceLinkPresenterTest() override {
        sheet.reset();
        test::processUntil([] { return false; }, 50);
    }

    // A sheet over the fixture's services, shown at once.
    PimDeviceLinkPresenter& open() {
        // Replaces any sheet from an earlier call, which is destroyed here. Callbacks are
        // connected before the sheet appears, so that nothing it reports can be missed.
        sheet = std::make_unique<PimDeviceLinkPresenter>();
        sheet->setServices({mainActor.get_executor(), requests, ControlPlaneFixture::store, &runtime.timers(),
                            runtime.sharedClock()});
        sheet->setOnLinked([this](std::string token, AccessConfiguration configuration) {
            linked.emplace_back(std::move(token), std::move(configuration));
        });
        QObject::connect(sheet.get(), &PimDeviceLinkPresenter::dismissRequested, [this] { ++dismissals; });
        sheet->appear();
        return *sheet;
    }
    bool until(const std::function<bool()>& condition) { return test::processUntil(condition, 10000); }
    bool waitingOn(const std::string& ticket) {
        // The state is checked first, because the invitation is dereferenced and a sheet without a
        // ticket has none. The ticket tells a new invitation from the one before it.
        return until([&] { return sheet->state() == "waiting" && sheet->invitation()->ticket == ticket; });
    }
    // Reaches only the waits already registered on the clock. A wait that begins later counts from
    // the new time, which is why tests settle between two advances.
    void advance(double seconds) { ASSERT_TRUE(test::advanceProcessing(*time, seconds)); }
    // Lets the requests under way reach the service and their answers come back.
    void settle() { test::processUntil([] { return false; }, 150); }

    // Bodies of one path in the order the plane lists them, so index 1 is the second request to
    // that path.
    std::vector<Json> bodies(const char* path) const {
        std::vector<Json> out;
        for (const auto& request : plane.requests(path)) out.push_back(Json::parse(request.body));
        return out;
    }
    // Paths of all requests together, for checks on the order between different kinds of request.
    std::vector<std::string> order() const {
        std::vector<std::string> out;
        for (const auto& request : plane.requests()) out.push_back(request.path());
        return out;
    }

    FakeDeviceLink link;
    std::unique_ptr<PimDeviceLinkPresenter> sheet;
    std::vector<std::pair<std::string, AccessConfiguration>> linked;
    int dismissals = 0;
};

// --- The device key ---

TEST_F(DeviceLinkPresenterTest, TheActiveAccessKeyIsSentInEveryRequestAndKeptAsThePendingKey) {
    storeAccess("active-key");
    open();
    ASSERT_TRUE(waitingOn("t-1"));
    // The active key is copied to the pending place as well, so both hold the same value from here
    // on.
    EXPECT_EQ(ControlPlaneFixture::store.load<std::string>(Account::pendingApple), "active-key");
    // The first poll leaves 2 s after the sheet begins to wait.
    advance(2);
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::pollPath).size() == 1; }));
    sheet->disappear();
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::cancelPath).size() == 1; }));

    EXPECT_EQ(bodies(FakeDeviceLink::startPath).at(0), (Json{{"token", "active-key"}, {"platform", "macOS"}}));
    EXPECT_EQ(bodies(FakeDeviceLink::pollPath).at(0), (Json{{"ticket", "t-1"}, {"token", "active-key"}}));
    EXPECT_EQ(bodies(FakeDeviceLink::cancelPath).at(0), (Json{{"ticket", "t-1"}, {"token", "active-key"}}));
    // The key travels in the body only; these requests carry no bearer header.
    for (const auto& request : plane.requests()) EXPECT_FALSE(request.header("Authorization")) << request.target;
}

TEST_F(DeviceLinkPresenterTest, APendingKeyIsReusedAndANewKeyIsSavedBeforeTheStart) {
    // No access is stored here, so the sheet has to make a key itself.
    open();
    ASSERT_TRUE(waitingOn("t-1"));
    const auto made = ControlPlaneFixture::store.load<std::string>(Account::pendingApple);
    ASSERT_TRUE(made);
    EXPECT_EQ(made->size(), 43u);
    EXPECT_EQ(bodies(FakeDeviceLink::startPath).at(0)["token"], *made);

    // Reopened: the same key.
    sheet->disappear();
    open();
    ASSERT_TRUE(waitingOn("t-2"));
    // The second sheet is a new object, so the key can only have reached it through the store.
    EXPECT_EQ(bodies(FakeDeviceLink::startPath).at(1)["token"], *made);
    EXPECT_EQ(sheet->token(), *made);
}

TEST_F(DeviceLinkPresenterTest, AKeyThatCannotBeSavedSendsNothing) {
    storeAccess("k");
    // A folder where the pending key goes: its save fails.
    const auto item = SecureFileStore(identity.places.keychainDirectory)
                          .itemPath(ControlPlaneFixture::store.query(Account::pendingApple));
    // The inner entry keeps the folder from being empty, so a file can neither be renamed onto it
    // nor take its place after a plain remove.
    std::filesystem::create_directories(item / "entry");
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "startFailed"; }));
    // Only the beginning is compared, as details may follow the fixed text. The length is passed
    // because a string view need not end in a null.
    EXPECT_TRUE(sheet->error().startsWith(QString::fromUtf8(SharedSecureStore::saveFailedText.data(),
                                                            qsizetype(SharedSecureStore::saveFailedText.size()))))
        << sheet->error().toStdString();
    EXPECT_EQ(sheet->panel(), "failed");
    EXPECT_TRUE(sheet->statusText().isEmpty());
    // There is no event to wait for when nothing should happen, so the loop runs for a while
    // before the absence of requests is checked.
    settle();
    EXPECT_TRUE(plane.requests().empty());
}

// --- Waiting, failures and approval ---

TEST_F(DeviceLinkPresenterTest, APollFailureShowsItsTextUntilTheNextWaitingAnswerAndAnApprovalLinksOnce) {
    storeAccess("k");
    open();
    // Read before the event loop has run: the sheet is preparing as soon as it appears.
    EXPECT_EQ(sheet->state(), "preparing");
    EXPECT_EQ(sheet->panel(), "preparing");
    ASSERT_TRUE(waitingOn("t-1"));
    EXPECT_EQ(sheet->panel(), "image");
    EXPECT_FALSE(sheet->qrImage().isNull());
    EXPECT_EQ(sheet->statusText(), "Ожидаем подтверждение на телефоне · QR действует 5 минут");

    link.scriptPoll(FakeReply::json(R"({"error":"boom"})", 502));
    advance(2);
    ASSERT_TRUE(until([&] { return sheet->hasError(); }));
    EXPECT_EQ(sheet->error().toStdString(), uncertainText);
    EXPECT_EQ(sheet->panel(), "image");  // the QR stays

    // The next poll comes 5 s after the failed one, not 2 s.
    advance(3);
    settle();  // the pause is over and the usual wait begins
    // After a failure the sheet pauses 3 s and then waits its usual 2 s. Here 3 + 1.5 = 4.5 s have
    // passed and the count is still one; the 0.5 s further down completes the 5 s. Had the test
    // not settled after the pause, the second wait would not yet be on the clock.
    advance(1.5);
    settle();
    EXPECT_EQ(plane.requests(FakeDeviceLink::pollPath).size(), 1u);
    advance(0.5);
    ASSERT_TRUE(until([&] { return !sheet->hasError(); }));
    EXPECT_EQ(plane.requests(FakeDeviceLink::pollPath).size(), 2u);

    link.approve(configuration());
    advance(2);
    ASSERT_TRUE(until([&] { return sheet->finished(); }));
    ASSERT_EQ(linked.size(), 1u);
    // The callback hands over the key that was sent with the polls, together with the
    // configuration.
    EXPECT_EQ(linked[0].first, "k");
    EXPECT_EQ(linked[0].second.deviceID, "device-1");
    EXPECT_EQ(dismissals, 1);
    EXPECT_EQ(sheet->state(), "linked");

    // Nothing more: no poll, and closing a linked sheet cancels nothing.
    advance(10);
    sheet->disappear();
    settle();
    // The failed poll, the waiting one and the approved one.
    EXPECT_EQ(plane.requests(FakeDeviceLink::pollPath).size(), 3u);
    EXPECT_TRUE(plane.requests(FakeDeviceLink::cancelPath).empty());
    EXPECT_EQ(linked.size(), 1u);
}

TEST_F(DeviceLinkPresenterTest, PollAnswersAreReadByTheirStatusAndAnApprovedConfigurationIsChecked) {
    struct Case {
        const char* name;
        std::function<Json(const Json&)> answer;
        std::optional<std::string> error;  // none: links; "" any decoding text
    };
    // A configuration links whether the status is absent or says something unknown. Without one,
    // an unknown status or a status that is no text is a decoding error. A configuration that
    // decodes is still refused when its catalog key is not the expected one or its device ID is
    // empty.
    const std::vector<Case> cases = {
        {"configuration without status", [](const Json& c) { return c; }, std::nullopt},
        {"another status beside a configuration",
         [](const Json& c) {
             Json a = c;
             a["status"] = "approved";
             return a;
         },
         std::nullopt},
        {"another status without a configuration", [](const Json&) { return Json{{"status", "approved"}}; }, ""},
        {"status that is no text", [](const Json&) { return Json{{"status", 1}}; }, ""},
        {"configuration under a foreign catalog key",
         [](const Json& c) {
             Json a = c;
             a["catalogKey"] = base64::encode(Bytes(32, 7));
             return a;
         },
         "Некорректная конфигурация доступа"},
        {"configuration without a device ID",
         [](const Json& c) {
             Json a = c;
             a["deviceID"] = "";
             return a;
         },
         "Некорректная конфигурация доступа"},
    };
    storeAccess("k");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture serves all cases, so links from an earlier case must not count in this one.
        linked.clear();
        open();
        // The ticket is not named here, since its number grows with every sheet opened in the
        // loop.
        ASSERT_TRUE(until([&] { return sheet->state() == "waiting"; }));
        link.scriptPoll(FakeReply::json(c.answer(configuration()).dump()));
        advance(2);
        if (!c.error) {
            ASSERT_TRUE(until([&] { return sheet->finished(); }));
            EXPECT_EQ(linked.size(), 1u);
            continue;
        }
        ASSERT_TRUE(until([&] { return sheet->hasError(); }));
        // An empty expectation means that the exact wording is left open; the check below still
        // rules out the text for an unconfirmed request.
        if (!c.error->empty()) {
            EXPECT_EQ(sheet->error().toStdString(), *c.error);
        }
        EXPECT_NE(sheet->error().toStdString(), uncertainText);
        EXPECT_TRUE(linked.empty());
        // Polling goes on and a waiting answer clears the text.
        advance(3);
        settle();
        advance(2);
        ASSERT_TRUE(until([&] { return !sheet->hasError(); }));
        EXPECT_EQ(sheet->state(), "waiting");
        sheet->disappear();
        // The cancellation reaches the task's wait through the event loop:
        // a sheet destroyed before that leaves its wait to the virtual clock,
        // which would then wait for it in vain.
        settle();
    }
}

TEST_F(DeviceLinkPresenterTest, BytesThatAreNoPictureLeaveThePanelEmpty) {
    link.setPicture(toBytes("not a png"));
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "waiting"; }));
    // A ticket with an unreadable picture still counts as a successful start: the sheet waits and
    // shows its status, only the image is null.
    EXPECT_EQ(sheet->panel(), "image");
    EXPECT_TRUE(sheet->qrImage().isNull());
    EXPECT_FALSE(sheet->statusText().isEmpty());
}

// --- Expiry ---

TEST_F(DeviceLinkPresenterTest, APastEndIsExpiredAtOnceAndClosingCancelsTheExpiredTicket) {
    // The ticket ends one second before the clock's present time, so the sheet never gets to wait
    // on it.
    link.setLifetime(-1);
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "expired"; }));
    EXPECT_EQ(sheet->panel(), "expired");
    EXPECT_EQ(sheet->statusText(), "QR-код истёк. Обнови его, чтобы продолжить.");
    // Time for two polls at 2 s each, so the empty list shows that an expired ticket is not
    // polled.
    advance(4);
    EXPECT_TRUE(plane.requests(FakeDeviceLink::pollPath).empty());
    // Expiry does not let go of the ticket; the sheet still holds it and cancels it on closing.
    sheet->disappear();
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::cancelPath).size() == 1; }));
    EXPECT_EQ(bodies(FakeDeviceLink::cancelPath).at(0)["ticket"], "t-1");
}

TEST_F(DeviceLinkPresenterTest, TheLastPollMayGoOutAfterTheEndAndItsApprovalStillLinks) {
    link.setLifetime(3);
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "waiting"; }));
    advance(2);  // poll 1 at 2 s
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::pollPath).size() == 1; }));
    // Lets the first answer return, so that the wait for poll 2 starts at 2 s, before the end at 3
    // s. The approval is set only afterwards, or poll 1 might already receive it.
    settle();
    link.approve(configuration());
    advance(2);  // poll 2 at 4 s: its wait began before the end
    ASSERT_TRUE(until([&] { return sheet->finished(); }));
    EXPECT_EQ(linked.size(), 1u);
}

TEST_F(DeviceLinkPresenterTest, TheTicketRunsOutWithoutACancel) {
    link.setLifetime(3);
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "waiting"; }));
    advance(2);
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::pollPath).size() == 1; }));
    settle();
    // Poll 2 leaves at 4 s and is answered with waiting. Only then does the sheet see that the end
    // at 3 s has passed.
    advance(2);
    ASSERT_TRUE(until([&] { return sheet->state() == "expired"; }));
    EXPECT_EQ(plane.requests(FakeDeviceLink::pollPath).size(), 2u);
    // Running out sends nothing by itself; the cancel goes out when the sheet is closed or
    // refreshed.
    EXPECT_TRUE(plane.requests(FakeDeviceLink::cancelPath).empty());
}

// --- Refresh and closing ---

TEST_F(DeviceLinkPresenterTest, RefreshCancelsTheOldTicketBeforeItAsksForANewOne) {
    link.setLifetime(-1);
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "expired"; }));
    // Must come before the refresh, or the new ticket would be expired on arrival too.
    link.setLifetime(300);
    sheet->refresh();
    ASSERT_TRUE(waitingOn("t-2"));
    EXPECT_FALSE(sheet->expired());
    EXPECT_FALSE(sheet->hasError());
    // The whole list is compared, which also shows that no poll was sent in between.
    EXPECT_EQ(order(), (std::vector<std::string>{FakeDeviceLink::startPath, FakeDeviceLink::cancelPath,
                                                 FakeDeviceLink::startPath}));
    EXPECT_EQ(bodies(FakeDeviceLink::cancelPath).at(0)["ticket"], "t-1");
}

TEST_F(DeviceLinkPresenterTest, AStartThatAnswersAfterTheSheetClosedIsCancelled) {
    auto gate = std::make_shared<test::Gate>();
    // Replaces the fake's own start route with an answer held back until the gate opens. Its end
    // lies far ahead, so expiry plays no part.
    plane.route(FakeDeviceLink::startPath,
                FakeReply::json(R"({"ticket":"late","qrPNG":"","expiresAt":"2099-01-01T00:00:00Z"})").after(gate));
    open();
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::startPath).size() == 1; }));
    sheet->disappear();
    settle();
    EXPECT_TRUE(plane.requests(FakeDeviceLink::cancelPath).empty());  // nothing held yet
    gate->open();
    // The service has issued a ticket that no sheet will use, so the closed sheet cancels it as
    // soon as it learns its name.
    ASSERT_TRUE(until([&] { return plane.requests(FakeDeviceLink::cancelPath).size() == 1; }));
    EXPECT_EQ(bodies(FakeDeviceLink::cancelPath).at(0)["ticket"], "late");
    settle();
    // The late answer is not taken over: the state stays as it was at closing and no invitation is
    // kept.
    EXPECT_EQ(sheet->state(), "preparing");
    EXPECT_FALSE(sheet->invitation());
}

TEST_F(DeviceLinkPresenterTest, AStartFailureOffersTheRefreshAsRetry) {
    plane.route(FakeDeviceLink::startPath, FakeReply::json(R"({"error":"Слишком часто"})", 429));
    open();
    ASSERT_TRUE(until([&] { return sheet->state() == "startFailed"; }));
    EXPECT_EQ(sheet->error(), "Слишком часто");
    // Without a ticket there is nothing to poll, however much time passes.
    advance(10);
    EXPECT_TRUE(plane.requests(FakeDeviceLink::pollPath).empty());
    // A second fake on the same plane puts a working start route in place of the failing one. It
    // counts its tickets afresh, hence t-1 below.
    test::FakeDeviceLink again(plane, time);
    sheet->refresh();
    ASSERT_TRUE(waitingOn("t-1"));
    EXPECT_FALSE(sheet->hasError());
}

}  // namespace
}  // namespace qm
