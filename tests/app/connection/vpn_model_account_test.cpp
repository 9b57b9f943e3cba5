// Signing in (guest, e-mail code, review account, Apple challenge, linked
// access), signing out and deleting the account, against the fake control
// plane over HTTPS and the daemon with scripted providers.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "app/connection/account_texts.hpp"
#include "app/connection/tunnel_secret_item.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "platform/appstore/no_app_store.hpp"
#include "shared/connectionstate/connection_diagnostics_consent.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "tests/app/connection/connection_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;
using Account = SharedSecureStore::Account;

// The id comes back as the challenge in the sign-in request, and retryAfter is what the model adds
// to the current time: a code requested at time t may be asked for again at t + 45.
constexpr const char* challengeAnswer = R"({"id":"ch-1","expiresAt":"2026-06-01T12:00:00Z","retryAfter":45})";

// Each test drives one model whose collaborators write to places the test can read: the fake
// control plane records requests, the secure store holds access and pending token, and push
// records its steps as strings. The routes set here are the successful answers; a test that needs
// a refusal or a delayed reply routes the same path again, which replaces the earlier answer.
// Model operations are coroutines driven to their end by run(), while effects that arrive later
// are awaited with until().
class VPNModelAccountTest : public ::testing::Test, public test::ConnectionFixture {
protected:
    // The collaborators go into connections and the routes are laid before makeModel, so a test
    // body starts with a model that is ready to use. Consent is given here as well, and the guest
    // start depends on it.
    VPNModelAccountTest() {
        consent();
        push = std::make_shared<RecordingPushDelegate>();
        photoRoot = home.path() / "photos";
        photos = PimImageCache::create({runtime.executor(), photoRoot, runtime.sharedClock()});
        // The two callbacks look up consent and device access when they are called, not now, so a
        // test may change either afterwards. They capture this, so the billing store must not be
        // used once the fixture is gone.
        billing = std::make_unique<PimBillingStore>(PimBillingStore::Services{
            mainActor.get_executor(), std::make_shared<NoAppStore>(), [this] { return hasVPNDataConsent(defaults()); },
            [this] { return ensureDeviceAccess(requests, store); }, requests, store});
        connections.push = push;
        connections.photoCache = photos;
        // Only a plain pointer is handed over; the fixture keeps ownership, which is why the
        // destructor has to end the model first.
        connections.billing = billing.get();
        plane.route("/v1/access/billing/guest", FakeReply::json(serviceConfiguration().dump()));
        plane.route("/v1/auth/email/request", FakeReply::json(challengeAnswer));
        plane.route("/v1/auth/email/login", FakeReply::json(serviceConfiguration().dump()));
        plane.route("/v1/auth/review/login", FakeReply::json(serviceConfiguration().dump()));
        plane.route("/v1/auth/apple/challenge", FakeReply::json(R"({"id":"ap-1","nonce":"n-1"})"));
        plane.route("/v1/customer/device-logout", FakeReply::json(R"({"ok":true})"));
        plane.route("/v1/access/delete-account", FakeReply::json(R"({"ok":true})"));
        answerConfiguration(serviceConfiguration());
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        makeModel();
    }
    // The model is inherited, so left to itself it would be destroyed after this class's own
    // members and hold a dangling billing pointer in between. Resetting model and then billing
    // gives the order the pointer needs.
    ~VPNModelAccountTest() {
        model.reset();
        billing.reset();
    }

    // A model that starts from what is stored.
    void restart() {
        // The new model has nothing in memory from the one before, such as a chosen token or an
        // access. Whatever a test wants loaded must be stored before this call.
        makeModel();
        run(model->loadSavedState());
    }
    // Requests come in order of arrival, so back() is the latest. The list is a copy taken at the
    // call: a test that sends more must call this again to see it.
    std::vector<test::ReceivedRequest> sent(const std::string& path) const { return plane.requests(path); }
    static Json body(const test::ReceivedRequest& request) { return Json::parse(request.body); }

    // Both readers go to the secure store and not to the model, so a test can tell what was
    // persisted from what is only held in memory.
    std::optional<DeviceAccess> storedAccess() const { return store.load<DeviceAccess>(Account::active); }
    std::optional<std::string> pendingToken() const { return store.load<std::string>(Account::pendingApple); }
    bool secretItemExists() {
        // Looks for the item's file without loading it. The identity must have a keychain group,
        // because the optional is dereferenced unchecked.
        SecureFileStore items = services->secureItems();
        const SecureItemKey key{*identity.infoString(InfoKey::keychainGroup),
                                std::string(TunnelSecretItem::secretService),
                                std::string(TunnelSecretItem::secretAccount)};
        return std::filesystem::exists(items.itemPath(key));
    }
    void requestCode(const QString& address, bool newRequest = false) {
        // Returns only when the request has been answered or refused. A test that needs the
        // request still in flight calls startRequestEmailCode instead.
        run(model->requestEmailCode(address, newRequest));
    }
    void connectAndWait() {
        // Waits for the connection and also for the start task to end, so the next step of a test
        // does not meet a connect that is still finishing. On a timeout the model's own error text
        // is printed.
        model->connect("user_connect");
        ASSERT_TRUE(until([&] { return model->connected() && !model->startTask(); }))
            << model->errorValue().toStdString();
    }
    // Something in the photo cache's folder.
    void cachePhoto() {
        // The folder is made first, since an ofstream creates a file but not its directory. The
        // file is no real picture; it only shows whether the cache's folder was emptied.
        std::filesystem::create_directories(photoRoot);
        std::ofstream(photoRoot / "photo") << "bytes";
    }

    std::shared_ptr<RecordingPushDelegate> push;
    std::filesystem::path photoRoot;
    std::shared_ptr<PimImageCache> photos;
    std::unique_ptr<PimBillingStore> billing;
};

// --- Guest start ---

TEST_F(VPNModelAccountTest, GuestStartRegistersOnceAndOffersThePlans) {
    // Without consent the guest start ends quietly: no request and no access. Consent is asked for
    // at each call, so giving it below is enough for the same model to go on.
    defaults().remove(vpnDataConsentKey);
    run(model->continueAsGuest());
    EXPECT_TRUE(sent("/v1/access/billing/guest").empty());
    EXPECT_FALSE(model->access());

    consent();
    run(model->continueAsGuest());
    ASSERT_EQ(sent("/v1/access/billing/guest").size(), 1u);
    ASSERT_TRUE(model->access());
    EXPECT_TRUE(model->guest());
    EXPECT_TRUE(model->showGuestPlans());
    EXPECT_FALSE(model->needsActivation() || model->activationBusy() || model->activationError());
    EXPECT_EQ(storedAccess(), model->access());
    EXPECT_EQ(model->accessExpiresAt(), model->access()->configuration.expiresAt);

    // Once stored, the same guest comes back without another registration.
    makeModel();
    run(model->continueAsGuest());
    EXPECT_EQ(sent("/v1/access/billing/guest").size(), 1u);
    EXPECT_EQ(model->access(), storedAccess());
}

// The text shown comes from the error field of the reply's JSON, not from its status. A refused
// registration must also clear the busy flag, or later sign-in attempts would return at once.
TEST_F(VPNModelAccountTest, AFailedGuestStartShowsTheServiceText) {
    plane.route("/v1/access/billing/guest", FakeReply::json(R"({"error":"Регистрация закрыта"})", 403));
    run(model->continueAsGuest());
    EXPECT_EQ(model->activationErrorValue(), QStringLiteral("Регистрация закрыта"));
    EXPECT_FALSE(model->activationBusy());
    EXPECT_FALSE(model->access() || model->showGuestPlans());
}

// --- E-mail code ---

TEST_F(VPNModelAccountTest, AddressesWithoutAtSignOrOver254CharactersAreRefused) {
    const QString local = QString(243, QLatin1Char('a'));  // + "@example.org" = 255
    const QString refused[] = {QStringLiteral("cat.example.org"), local + QStringLiteral("@example.org"),
                               QStringLiteral("   "), QString()};
    // The blank and the null string end up alike: nothing is left after trimming, so there is no
    // at sign.
    for (const auto& address : refused) {
        SCOPED_TRACE(address.size());
        requestCode(address);
        EXPECT_EQ(model->activationErrorValue().toStdString(), AccountTexts::invalidEmail);
        EXPECT_FALSE(model->activationBusy());
    }
    // The address is checked before a token is chosen, so a refused one leaves neither a request
    // nor a token behind.
    EXPECT_TRUE(sent("/v1/auth/email/request").empty());
    EXPECT_TRUE(model->appleToken().empty());

    // 254 characters, surrounded by blanks and a newline, pass after trimming.
    requestCode(QStringLiteral(" \n") + local.left(242) + QStringLiteral("@example.org\t"));
    // The domain part with its at sign has 12 characters: 242 + 12 = 254 is the longest address
    // accepted, and 243 + 12 = 255 above is already too long.
    EXPECT_FALSE(model->activationError());
    ASSERT_EQ(sent("/v1/auth/email/request").size(), 1u);
    EXPECT_EQ(body(sent("/v1/auth/email/request")[0])["email"], (local.left(242) + "@example.org").toStdString());
}

// A guest who signs in by e-mail keeps the token already held, so the request must carry that one.
// The request ID ties repeated requests for one address together and changes with the address or
// when a new request is asked for.
TEST_F(VPNModelAccountTest, TheCodeRequestCarriesTheGuestTokenAndReusesItsRequestID) {
    run(model->continueAsGuest());
    const std::string guestToken = model->access()->token;

    requestCode(QStringLiteral(" cat@example.org "));
    auto requests = sent("/v1/auth/email/request");
    ASSERT_EQ(requests.size(), 1u);
    const std::string firstID = body(requests[0])["requestID"];
    EXPECT_EQ(firstID.size(), 43u);
    // The body is compared as text, which fixes the order of its keys as well as their values. The
    // token travels in the body alone, hence no Authorization header, although the model has an
    // access.
    EXPECT_EQ(requests[0].body,
              R"({"email":"cat@example.org","token":")" + guestToken + R"(","requestID":")" + firstID + R"("})");
    EXPECT_FALSE(requests[0].header("Authorization"));
    EXPECT_EQ(model->appleToken(), guestToken);
    EXPECT_EQ(pendingToken(), guestToken);
    ASSERT_TRUE(model->emailChallenge());
    EXPECT_EQ(model->emailChallenge()->id, "ch-1");
    EXPECT_EQ(model->emailAddress(), QStringLiteral("cat@example.org"));
    EXPECT_EQ(model->emailRetryAt(), now() + 45);
    EXPECT_FALSE(model->activationBusy());

    struct Step {
        const char* address;
        bool newRequest;
        bool sameID;
    };
    // Each row is judged against the request just before it, not against the first. Asking again
    // for cat keeps the ID; the new-request flag changes it; dog changes it without the flag,
    // because the address differs; dog once more keeps the ID that dog was given.
    const Step steps[] = {{"cat@example.org", false, true},
                          {"cat@example.org", true, false},
                          {"dog@example.org", false, false},
                          {"dog@example.org", false, true}};
    std::string previous = firstID;
    for (const auto& step : steps) {
        SCOPED_TRACE(std::string(step.address) + (step.newRequest ? " new" : ""));
        requestCode(QString::fromUtf8(step.address), step.newRequest);
        requests = sent("/v1/auth/email/request");
        const Json sentBody = body(requests.back());
        EXPECT_EQ(sentBody["requestID"] == previous, step.sameID);
        EXPECT_EQ(sentBody["token"], guestToken);
        previous = sentBody["requestID"];
    }
}

// Covers the order in which the e-mail request finds a token when there is no access: the one
// already chosen in this model, then the pending one in the store, then a newly made one, which is
// stored as pending.
TEST_F(VPNModelAccountTest, ATokenIsTakenFromPendingOrMadeAndKept) {
    // No access: the pending token is used.
    store.save(std::string("pending-token-123"), Account::pendingApple);
    requestCode(QStringLiteral("cat@example.org"));
    EXPECT_EQ(body(sent("/v1/auth/email/request").back())["token"], "pending-token-123");

    // Nothing pending: a new device key, stored.
    store.remove(Account::pendingApple);
    // A new model is needed here: the previous one has already chosen pending-token-123 and would
    // go on using it although the store no longer has it.
    makeModel();
    requestCode(QStringLiteral("cat@example.org"));
    const std::string made = body(sent("/v1/auth/email/request").back())["token"];
    EXPECT_EQ(made.size(), 43u);
    EXPECT_EQ(pendingToken(), made);

    // Once chosen it is used as is and not stored again.
    store.remove(Account::pendingApple);
    requestCode(QStringLiteral("cat@example.org"));
    EXPECT_EQ(body(sent("/v1/auth/email/request").back())["token"], made);
    EXPECT_FALSE(pendingToken());
}

// A refusal leaves no challenge, so there is nothing a code could be verified against until a
// later request succeeds.
TEST_F(VPNModelAccountTest, ARejectedCodeRequestShowsTheServiceText) {
    plane.route("/v1/auth/email/request", FakeReply::json(R"({"error":"Слишком часто"})", 429));
    requestCode(QStringLiteral("cat@example.org"));
    EXPECT_EQ(model->activationErrorValue(), QStringLiteral("Слишком часто"));
    EXPECT_FALSE(model->activationBusy() || model->emailChallenge());
}

TEST_F(VPNModelAccountTest, OnlySixAsciiDigitsAreSentAsTheCode) {
    // Without a challenge nothing happens at all.
    run(model->verifyEmailCode(QStringLiteral("12")));
    EXPECT_FALSE(model->activationError());

    requestCode(QStringLiteral("cat@example.org"));
    // Length alone does not decide: the full-width digits and the entries with a blank or a letter
    // also have six characters, but not six ASCII digits.
    const QString refused[] = {QStringLiteral("12345"), QStringLiteral("1234567"), QStringLiteral("123 45"),
                               QStringLiteral("１２３４５６"), QStringLiteral(" 12345"), QStringLiteral("12345a")};
    for (const auto& code : refused) {
        SCOPED_TRACE(code.toStdString());
        run(model->verifyEmailCode(code));
        EXPECT_EQ(model->activationErrorValue().toStdString(), AccountTexts::invalidCode);
        EXPECT_FALSE(model->activationBusy());
    }
    EXPECT_TRUE(sent("/v1/auth/email/login").empty());
}

// Signing in turns the guest into a full account under the same token: the stored access keeps
// guestToken while its guest flag goes to false. A failed attempt must leave the guest access,
// challenge and request ID as they were, so that the second code can be tried without a new
// request.
TEST_F(VPNModelAccountTest, TheEmailSignInStoresTheAccessUnderTheGuestToken) {
    run(model->continueAsGuest());
    const std::string guestToken = model->access()->token;
    requestCode(QStringLiteral("cat@example.org"));
    const std::string requestID = model->emailRequestID();

    // A wrong code: the service's text, nothing adopted.
    plane.route("/v1/auth/email/login", FakeReply::json(R"({"error":"Неверный код"})", 400));
    run(model->verifyEmailCode(QStringLiteral("000000")));
    EXPECT_EQ(model->activationErrorValue(), QStringLiteral("Неверный код"));
    EXPECT_TRUE(model->guest());
    EXPECT_EQ(model->emailRequestID(), requestID);

    plane.route("/v1/auth/email/login", FakeReply::json(serviceConfiguration().dump()));
    run(model->verifyEmailCode(QStringLiteral("123456")));
    const auto logins = sent("/v1/auth/email/login");
    ASSERT_EQ(logins.size(), 2u);
    // The challenge is still ch-1 after the wrong code, and the token is the one the code was
    // requested with.
    EXPECT_EQ(logins[1].body,
              R"({"challenge":"ch-1","code":"123456","token":")" + guestToken + R"(","platform":"macOS"})");
    EXPECT_FALSE(model->activationError() || model->activationBusy());
    const auto stored = storedAccess();
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->token, guestToken);
    EXPECT_FALSE(stored->guest);
    EXPECT_FALSE(stored->appleUserID);
    EXPECT_EQ(model->access(), stored);
    EXPECT_FALSE(model->guest() || model->needsActivation() || model->emailChallenge());
    EXPECT_TRUE(model->profileAfterLogin());
    EXPECT_TRUE(model->emailRequestID().empty());
    EXPECT_FALSE(pendingToken());
    EXPECT_EQ(model->appleToken(), guestToken);  // kept for the rest of the run
    // The push registration is not part of what run() waited for, so it may come a little later
    // and has to be awaited before the steps are compared.
    ASSERT_TRUE(until([&] { return !push->steps.empty(); }));
    EXPECT_EQ(push->steps, std::vector<std::string>{"enable asking"});
}

// The gate keeps the first reply back, so the activation busy flag stays set while the other
// operations are tried. They are dropped without an error text, and they are not queued for later
// either.
TEST_F(VPNModelAccountTest, OneSignInOperationAtATime) {
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/auth/email/request", FakeReply::json(challengeAnswer).after(gate));
    model->startRequestEmailCode(QStringLiteral("cat@example.org"), false);
    // Waiting for the request to arrive proves that the first operation is really in flight before
    // the others are started.
    ASSERT_TRUE(until([&] { return sent("/v1/auth/email/request").size() == 1; }));
    ASSERT_TRUE(model->activationBusy());

    // Every other sign-in operation returns at once while one is in flight.
    run(model->continueAsGuest());
    requestCode(QStringLiteral("dog@example.org"));
    run(model->signInReviewer(QStringLiteral("reviewer"), QStringLiteral("x")));
    run(model->requestAppleChallenge());
    EXPECT_TRUE(sent("/v1/access/billing/guest").empty() && sent("/v1/auth/review/login").empty() &&
                sent("/v1/auth/apple/challenge").empty());
    EXPECT_EQ(sent("/v1/auth/email/request").size(), 1u);
    EXPECT_FALSE(model->activationError());

    gate->open();
    ASSERT_TRUE(until([&] { return !model->activationBusy(); }));
    // The address is still that of the first request; the attempt with dog left no trace in the
    // model.
    EXPECT_EQ(model->emailAddress(), QStringLiteral("cat@example.org"));
}

// --- Review sign-in ---

TEST_F(VPNModelAccountTest, TheReviewSignInForwardsWhatWasTypedWithATokenOfItsOwn) {
    // A guest access is no obstacle to the review sign-in, while a signed-in one is, as the second
    // attempt below shows. Unlike the e-mail sign-in, it does not take over the guest's token but
    // makes a new one.
    run(model->continueAsGuest());
    const std::string guestToken = model->access()->token;
    run(model->signInReviewer(QStringLiteral("  reviewer \n"), QStringLiteral(" pass word ")));
    const auto logins = sent("/v1/auth/review/login");
    ASSERT_EQ(logins.size(), 1u);
    const std::string token = body(logins[0])["token"];
    EXPECT_NE(token, guestToken);
    EXPECT_EQ(token.size(), 43u);
    // The user name is trimmed, from "  reviewer \n" to "reviewer", but the password keeps its
    // blanks, since they may belong to it.
    EXPECT_EQ(logins[0].body, R"({"username":"reviewer","password":" pass word ","token":")" + token +
                                  R"(","platform":"macOS"})");
    ASSERT_TRUE(storedAccess());
    EXPECT_EQ(storedAccess()->token, token);
    EXPECT_FALSE(model->guest());
    EXPECT_TRUE(model->profileAfterLogin());
    EXPECT_FALSE(pendingToken());

    // Signed in: refused with the text alone.
    run(model->signInReviewer(QStringLiteral("reviewer"), QStringLiteral("x")));
    EXPECT_EQ(model->activationErrorValue().toStdString(), AccountTexts::signOutFirst);
    EXPECT_EQ(sent("/v1/auth/review/login").size(), 1u);
    EXPECT_FALSE(model->activationBusy());
    // No push registration for a review account.
    until([] { return false; }, 100);
    // The wait before this has a condition that cannot hold, so it runs to its limit and gives a
    // late registration time to show up.
    EXPECT_TRUE(push->steps.empty());
}

// --- Apple challenge ---

TEST_F(VPNModelAccountTest, TheAppleChallengeChoosesItsTokenAfreshEachTime) {
    // With neither an access nor a pending token, one is made and stored as pending, as for the
    // e-mail request.
    run(model->requestAppleChallenge());
    const std::string made = body(sent("/v1/auth/apple/challenge").back())["token"];
    EXPECT_EQ(sent("/v1/auth/apple/challenge").back().body, R"({"token":")" + made + R"("})");
    EXPECT_EQ(pendingToken(), made);
    ASSERT_TRUE(model->appleChallenge());
    EXPECT_EQ(model->appleChallenge()->id, "ap-1");
    EXPECT_EQ(model->appleChallenge()->nonce, "n-1");

    // A pending token is taken (and not written again).
    store.save(std::string("pending-token-123"), Account::pendingApple);
    // Here the model has already chosen a token, yet the stored one is used. The e-mail request
    // would have kept its earlier choice; the Apple challenge looks at access and store each time.
    run(model->requestAppleChallenge());
    EXPECT_EQ(body(sent("/v1/auth/apple/challenge").back())["token"], "pending-token-123");

    // The access's token wins over both.
    run(model->continueAsGuest());
    run(model->requestAppleChallenge());
    EXPECT_EQ(body(sent("/v1/auth/apple/challenge").back())["token"], model->access()->token);
    EXPECT_EQ(model->appleToken(), model->access()->token);
    EXPECT_EQ(pendingToken(), "pending-token-123");

    // A failure clears the earlier challenge and shows the text.
    plane.route("/v1/auth/apple/challenge", FakeReply::json(R"({"error":"Недоступно"})", 400));
    run(model->requestAppleChallenge());
    EXPECT_FALSE(model->appleChallenge());
    EXPECT_EQ(model->activationErrorValue(), QStringLiteral("Недоступно"));
    EXPECT_FALSE(model->activationBusy());
}

// --- Linked access ---

TEST_F(VPNModelAccountTest, ALinkedAccessIsAdoptedAtOnce) {
    requestCode(QStringLiteral("no address"));  // an error already shown
    const auto configuration = json::decode<AccessConfiguration>(serviceConfiguration(), AccessAPI::serviceCoder());
    // activate is an ordinary call, not a coroutine, so store and model can be checked on the next
    // line. Only the push registration comes later.
    model->activate("linked-token", configuration);
    ASSERT_TRUE(storedAccess());
    EXPECT_EQ(storedAccess()->token, "linked-token");
    EXPECT_EQ(model->access(), storedAccess());
    EXPECT_TRUE(model->profileAfterLogin());
    EXPECT_EQ(model->activationErrorValue().toStdString(), AccountTexts::invalidEmail);  // untouched
    ASSERT_TRUE(until([&] { return !push->steps.empty(); }));
    EXPECT_EQ(push->steps, std::vector<std::string>{"enable asking"});

    // Unstorable (a folder where the item goes): the store's text, nothing adopted.
    const auto item =
        SecureFileStore(Places::under(home.path() / "home").keychainDirectory).itemPath(store.query(Account::active));
    std::filesystem::remove(item);
    std::filesystem::create_directory(item);
    model->activate("other-token", configuration);
    EXPECT_EQ(model->activationErrorValue().toStdString(), std::string(SharedSecureStore::saveFailedText) + "-21");
    // The failed save leaves the model on its earlier access, so memory does not get ahead of the
    // store.
    EXPECT_EQ(model->access()->token, "linked-token");
}

// --- Sign-out ---

TEST_F(VPNModelAccountTest, SignOutForgetsTheAccountEverywhere) {
    storeAccess(serviceConfiguration(), "tok-1");
    store.save(std::string("pending-token-123"), Account::pendingApple);
    defaults().setString("quillmere.preferredNode", "n1");
    services->diagnostics()->setConsent(true);
    restart();
    connectAndWait();
    ASSERT_TRUE(secretItemExists());
    // The value is false on purpose: the check after sign-out is whether the key still exists,
    // which a default of false could not show.
    defaults().setBool("quillmere.reserveSelected", false);
    cachePhoto();
    const auto generation = billing->accountGeneration();
    // Drops the steps recorded while starting and connecting, so the comparison below sees only
    // what sign-out does.
    push->steps.clear();

    run(model->signOut());
    const auto logouts = sent("/v1/customer/device-logout");
    ASSERT_EQ(logouts.size(), 1u);
    EXPECT_EQ(logouts[0].body, "{}");
    EXPECT_EQ(logouts[0].header("Authorization"), "Bearer tok-1");

    EXPECT_FALSE(storedAccess() || pendingToken() || secretItemExists());
    EXPECT_FALSE(defaults().contains("quillmere.preferredNode") || defaults().contains("quillmere.reserveSelected"));
    // The consent record is not removed but switched off: it must still load, with enabled now
    // false.
    const auto diagnosticsConsent = services->diagnostics()->loadConsent();
    ASSERT_TRUE(diagnosticsConsent);
    EXPECT_FALSE(diagnosticsConsent->enabled);
    EXPECT_FALSE(std::filesystem::exists(photoRoot / "photo"));
    EXPECT_EQ(billing->accountGeneration(), generation + 1);
    EXPECT_EQ(push->steps, std::vector<std::string>{"disable"});
    EXPECT_FALSE(model->access() || model->accessExpiresAt() || model->fullTunnelUntil());
    EXPECT_FALSE(model->guest() || model->needsActivation() || model->accountDeleted() || model->error());
    EXPECT_TRUE(model->preferredNodeID().isEmpty() && model->appleToken().empty());
    EXPECT_TRUE(model->intentionalStop());
    // The tunnel may still be going down when signOut returns, so the final status is awaited, not
    // checked at once.
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
    EXPECT_FALSE(model->connected());
    // The progress item stays for the tunnel.
    SecureFileStore items = services->secureItems();
    EXPECT_TRUE(TunnelSecretItem::progressReference(items, *identity.infoString(InfoKey::keychainGroup)));
}

// Two ways for a sign-out to change nothing: it is not even sent while connection work is under
// way, and a refusal by the service stops it before any clean-up. The clean-up must follow the
// accepted logout, or a refused user would lose the stored access while the service still counts
// the device.
TEST_F(VPNModelAccountTest, SignOutWaitsForConnectionWorkAndKeepsEverythingWhenRefused) {
    storeAccess(serviceConfiguration(), "tok-1");
    store.save(std::string("pending-token-123"), Account::pendingApple);
    defaults().setString("quillmere.preferredNode", "n1");
    restart();
    connectAndWait();
    defaults().setBool("quillmere.reserveSelected", false);

    // Busy with connection work: nothing is sent.
    model->toggleConnection();
    // Toggling a connected model starts a disconnect, which sets busy. The test has to wait for
    // its end before the next sign-out, which would otherwise be dropped as well.
    ASSERT_TRUE(model->busy());
    run(model->signOut());
    EXPECT_TRUE(sent("/v1/customer/device-logout").empty());
    ASSERT_TRUE(until([&] { return !model->busy(); }));

    plane.route("/v1/customer/device-logout", FakeReply::json(R"({"error":"Сервис занят"})", 409));
    run(model->signOut());
    EXPECT_EQ(model->errorValue(), QStringLiteral("Сервис занят"));
    EXPECT_FALSE(model->busy());
    EXPECT_TRUE(storedAccess() && pendingToken() && secretItemExists() && model->access());
    EXPECT_TRUE(defaults().contains("quillmere.preferredNode") && defaults().contains("quillmere.reserveSelected"));
}

// The service accepts the logout, but the next local step, saving the tunnel configuration, fails.
// The model must then show the error and stay connected and controllable, with access and secret
// still in place.
TEST_F(VPNModelAccountTest, ASignOutWhoseSaveFailsLeavesTheRunningTunnelUsable) {
    storeAccess(serviceConfiguration(), "tok-1");
    restart();
    connectAndWait();
    // The daemon can no longer write this user's configurations.
    const auto file = ferrowin->stateDirectory() / "configurations" / (std::to_string(::getuid()) + ".json");
    // Removing the file is not enough, because a save could create it again. A directory of the
    // same name with something inside can be neither opened for writing nor replaced by renaming a
    // file over it.
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "blocker");

    run(model->signOut());
    EXPECT_EQ(sent("/v1/customer/device-logout").size(), 1u);
    EXPECT_TRUE(model->error());
    EXPECT_FALSE(model->intentionalStop());
    EXPECT_TRUE(model->connected());
    EXPECT_FALSE(model->busy());
    EXPECT_EQ(model->status(), QStringLiteral("Подключён"));
    // The clean-up stopped before the secure items.
    EXPECT_TRUE(storedAccess() && secretItemExists() && model->access());
    // The tunnel still obeys the user after the failure: an ordinary disconnect goes through to
    // the end.
    model->toggleConnection();
    ASSERT_TRUE(until([&] { return model->status() == QStringLiteral("Выключен") && !model->busy(); }));
}

// A user-defaults store that cannot be written stops neither a sign-out nor a
// deletion half way: the choices are forgotten in memory, each failed write
// is logged, and busy ends.
TEST_F(VPNModelAccountTest, SignOutAndDeletionFinishWhenTheDefaultsCannotBeWritten) {
    storeAccess(serviceConfiguration(), "tok-1");
    defaults().setString("quillmere.preferredNode", "n1");
    defaults().setBool("quillmere.reserveSelected", true);
    restart();
    // Broken only after restart, so the model has read both choices before writes begin to fail.
    breakDefaults();
    run(model->signOut());
    EXPECT_FALSE(model->busy() || model->error());
    EXPECT_FALSE(model->access() || storedAccess());
    EXPECT_FALSE(model->reserveSelected());
    EXPECT_TRUE(model->preferredNodeID().isEmpty());
    EXPECT_EQ(push->steps.back(), "disable");
    EXPECT_EQ(defaultsFailures("quillmere.reserveSelected").size(), 1u);
    EXPECT_EQ(defaultsFailures("quillmere.preferredNode").size(), 1u);

    storeAccess(serviceConfiguration(), "tok-2");
    restart();
    run(model->deleteAccount());
    EXPECT_TRUE(model->accountDeleted());
    EXPECT_FALSE(model->busy() || model->error());
    EXPECT_FALSE(model->access() || storedAccess());
    EXPECT_FALSE(model->reserveSelected());
    // One failure from the sign-out and one from the deletion make 2. The preferred node is not
    // counted again, since deletion leaves that choice alone.
    EXPECT_EQ(defaultsFailures("quillmere.reserveSelected").size(), 2u);
}

// --- Account deletion ---

TEST_F(VPNModelAccountTest, DeletionForgetsTheAccountButKeepsTheSignInFields) {
    storeAccess(serviceConfiguration(), "tok-1");
    defaults().setString("quillmere.preferredNode", "n1");
    restart();
    // Fills the sign-in fields of an account that is already signed in, so there is a token, an
    // address and a challenge for the deletion to leave untouched.
    requestCode(QStringLiteral("cat@example.org"));
    const std::string token = model->appleToken();
    cachePhoto();
    const auto generation = billing->accountGeneration();

    // The refused attempt comes first: access and store must survive it, and it counts as the
    // first of the two requests checked below.
    plane.route("/v1/access/delete-account", FakeReply::json(R"({"error":"Нельзя"})", 400));
    run(model->deleteAccount());
    EXPECT_EQ(model->errorValue(), QStringLiteral("Нельзя"));
    EXPECT_TRUE(storedAccess() && model->access());
    EXPECT_FALSE(model->accountDeleted() || model->busy());

    plane.route("/v1/access/delete-account", FakeReply::json(R"({"ok":true})"));
    run(model->deleteAccount());
    const auto deletions = sent("/v1/access/delete-account");
    ASSERT_EQ(deletions.size(), 2u);
    EXPECT_EQ(deletions[1].body, R"({"confirm":"delete"})");
    EXPECT_EQ(deletions[1].header("Authorization"), "Bearer tok-1");
    EXPECT_TRUE(model->accountDeleted());
    EXPECT_FALSE(storedAccess() || pendingToken() || model->access() || model->guest());
    EXPECT_FALSE(std::filesystem::exists(photoRoot / "photo"));
    EXPECT_EQ(billing->accountGeneration(), generation + 1);
    EXPECT_EQ(push->steps.back(), "disable");
    // Sign-out sets this flag; deletion does not.
    EXPECT_FALSE(model->intentionalStop());
    // What deletion leaves alone.
    EXPECT_TRUE(defaults().contains("quillmere.preferredNode"));
    EXPECT_EQ(model->preferredNodeID(), QStringLiteral("n1"));
    EXPECT_EQ(model->appleToken(), token);
    EXPECT_EQ(model->emailAddress(), QStringLiteral("cat@example.org"));
    EXPECT_TRUE(model->emailChallenge());

    // Nothing to delete any more.
    run(model->deleteAccount());
    // Without an access the call ends before sending, so the count stays at the refused and the
    // accepted request.
    EXPECT_EQ(sent("/v1/access/delete-account").size(), 2u);
}

// The connect is held at its full-tunnel request while the account is deleted. Its late reply must
// not bring the access or the tunnel secret back, nor make the daemon start a provider.
TEST_F(VPNModelAccountTest, DeletionEndsAConnectInFlight) {
    storeAccess(serviceConfiguration(), "tok-1");
    restart();
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()).after(gate));
    model->connect("user_connect");
    // The deletion must meet a connect that has already sent its request, so the test waits for
    // its arrival first.
    ASSERT_TRUE(until([&] { return sent("/v1/access/full-tunnel").size() == 1; }));

    run(model->deleteAccount());
    EXPECT_FALSE(model->startTask());  // ended at once, not left to notice later
    gate->open();
    ASSERT_TRUE(until([&] { return !model->startTask(); }));
    until([] { return false; }, 200);  // whatever was late has arrived
    EXPECT_TRUE(model->accountDeleted());
    EXPECT_FALSE(storedAccess() || model->access() || secretItemExists());
    EXPECT_EQ(ferrowin->providers().created(), 0u);
    EXPECT_FALSE(model->connected());
}

// The stored access says connectionAllowed is false, so connect first asks for a fresh
// configuration. Saving that reply after the sign-out would restore tok-1 to the store, so the
// late answer must be dropped.
TEST_F(VPNModelAccountTest, AConnectRefreshThatOutlivesTheAccountStoresNothing) {
    // A refused access is fetched again before anything else, without the busy flag.
    storeAccess(serviceConfiguration([](Json& c) { c["connectionAllowed"] = false; }), "tok-1");
    restart();
    auto gate = std::make_shared<test::Gate>();
    answerConfiguration(serviceConfiguration());
    plane.route("/v1/access/config", FakeReply::json(serviceConfiguration().dump()).after(gate));
    model->connect("user_connect");
    ASSERT_TRUE(until([&] { return sent("/v1/access/config").size() == 1; }));

    // This sign-out goes through although a connect is running, because the refresh does not set
    // busy; compare the toggle case, where busy turns the sign-out away.
    run(model->signOut());
    EXPECT_FALSE(storedAccess());
    gate->open();
    ASSERT_TRUE(until([&] { return !model->startTask(); }));
    EXPECT_FALSE(storedAccess() || model->access());
    // The connect ended at the refresh: it neither asked for the full tunnel nor reached the
    // daemon.
    EXPECT_TRUE(sent("/v1/access/full-tunnel").empty());
    EXPECT_EQ(ferrowin->providers().created(), 0u);
}

}  // namespace
}  // namespace qm
