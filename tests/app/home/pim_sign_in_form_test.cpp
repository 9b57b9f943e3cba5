// The sign-in form's rules, and the e-mail and reviewer sign-in through it
// against the fake control plane, in virtual time.
#include <gtest/gtest.h>

#include "app/home/pim_sign_in_form.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeEmailSignIn;
using test::FakeReply;
using test::Json;

// Characters other than 0-9 are dropped wherever they stand, and what remains is cut at six, so
// "12-34 56" gives "123456". Too few digits come back short, without padding.
TEST(SignInCode, KeepsTheFirstSixAsciiDigits) {
    const std::pair<QString, QString> cases[] = {
        {"a1b2c3d4e5", "12345"},
        {"1234567", "123456"},
        {"12-34 56", "123456"},
        {" 9 8 7 ", "987"},
        // Full-width and Arabic-Indic digits are not ASCII digits.
        {QString::fromUtf8("１２３٤٥"), ""},
        {QString::fromUtf8("1２3"), "13"},
        {"", ""},
    };
    for (const auto& [typed, kept] : cases) EXPECT_EQ(PimSignInForm::normalizedCode(typed), kept) << typed.toStdString();
}

// The seconds are rounded up and never go below zero: 59.2 s left counts as 60 and 0.01 s as 1, so
// 0 appears only once the moment has come. At 0 the title loses its number.
TEST(SignInResend, CountsWholeSecondsUpwards) {
    struct Case {
        double left;
        long long remaining;
        const char* title;
    };
    for (const Case& c : {Case{60, 60, "Отправить ещё раз через 60 с"}, Case{59.2, 60, "Отправить ещё раз через 60 с"},
                          Case{42, 42, "Отправить ещё раз через 42 с"}, Case{0.01, 1, "Отправить ещё раз через 1 с"},
                          Case{0, 0, "Отправить ещё раз"}, Case{-5, 0, "Отправить ещё раз"}}) {
        const long long remaining = PimSignInForm::secondsUntil(1000 + c.left, 1000);
        EXPECT_EQ(remaining, c.remaining) << c.left;
        EXPECT_EQ(PimSignInForm::resendTitle(remaining).toStdString(), c.title) << c.left;
    }
}

// Starts each test signed out with the form shown. The form belongs to the presenter and is only
// borrowed here, so it must not be used after the presenter is gone.
class SignInForm : public test::HomeFixture, public ::testing::Test {
protected:
    SignInForm() : mail(plane, time, serviceConfiguration()) {
        // The access is removed before the app is built and its saved state loaded, so the model
        // finds nobody signed in.
        store.remove(SharedSecureStore::Account::active);
        makeApp();
        run(vpn().loadSavedState());
        form = makePresenter().signIn();
        // Raised by hand, because the tests read this flag as the outcome: a successful sign-in
        // clears it, a refused one leaves it set.
        vpn().setNeedsActivation(true);
        form->setShown(true);
    }

    std::vector<Json> sent(const char* path) {
        std::vector<Json> bodies;
        for (const auto& request : plane.requests(path)) bodies.push_back(Json::parse(request.body));
        return bodies;
    }
    // Ends on either outcome, the code step or an error, so the caller has to check which one it
    // got. A failed ASSERT in here leaves only this helper, not the test that called it.
    void requestCode(const QString& address) {
        form->setLoginEmail(address);
        form->requestCode();
        ASSERT_TRUE(until([&] { return !form->busy() && (form->codeStep() || form->hasError()); }));
    }
    void verify(const QString& code) {
        form->setLoginCode(code);
        // Counted before the call so that the wait is for exactly one more login request, whatever
        // earlier attempts in the same test have sent. A code refused without a request would run
        // into the wait's limit.
        const auto before = plane.requests("/v1/auth/email/login").size();
        form->verifyCode();
        ASSERT_TRUE(until([&] { return plane.requests("/v1/auth/email/login").size() == before + 1 && !form->busy(); }));
    }

    FakeEmailSignIn mail;
    PimSignInForm* form = nullptr;
};

TEST_F(SignInForm, WrongCodeThenResendAfterTheCountdownThenSignInOpensTheProfile) {
    EXPECT_FALSE(form->codeStep());
    EXPECT_EQ(form->title().toStdString(), "Твои котики\nвсегда рядом.");
    // The spaces and the line break around the address must be gone both from the text shown below
    // and from the request that is sent.
    requestCode("  cat@example.org\n");
    ASSERT_TRUE(form->codeStep()) << form->error().toStdString();
    EXPECT_EQ(form->title().toStdString(), "Проверь почту");
    EXPECT_EQ(form->emailAddress().toStdString(), "cat@example.org");
    EXPECT_FALSE(form->showsDeliveryNote());

    // The countdown starts at the challenge's 60 s and ticks each second.
    EXPECT_EQ(form->resendTitle().toStdString(), "Отправить ещё раз через 60 с");
    EXPECT_FALSE(form->resendEnabled());
    int changes = 0;
    QObject::connect(form, &PimSignInForm::resendChanged, [&] { ++changes; });
    advance(1);
    EXPECT_EQ(form->resendTitle().toStdString(), "Отправить ещё раз через 59 с");
    EXPECT_GE(changes, 1);
    // Asked for with 59 s still to run, so this must send nothing. Settling first gives a wrongly
    // started request the time to reach the plane before the count is read.
    form->resendCode();
    settle();
    EXPECT_EQ(plane.requests("/v1/auth/email/request").size(), 1u);

    // A wrong code: the error shows and the code step stays.
    verify("000000");
    EXPECT_TRUE(form->codeStep());
    EXPECT_EQ(form->error().toStdString(), FakeEmailSignIn::wrongCodeText);
    EXPECT_TRUE(vpn().needsActivation());

    // At the end of the countdown a new code may be asked for, for the
    // address it was sent to, whatever the field holds now.
    advance(59);
    ASSERT_TRUE(until([&] { return form->resendEnabled(); }));
    EXPECT_EQ(form->resendTitle().toStdString(), "Отправить ещё раз");
    form->setLoginEmail("other@example.org");
    // Set before the resend because the delivery note follows from the reply to it; the first
    // reply led to no note.
    mail.setDelivery("unknown");
    form->resendCode();
    ASSERT_TRUE(until([&] { return plane.requests("/v1/auth/email/request").size() == 2 && !form->busy(); }));
    const auto requests = sent("/v1/auth/email/request");
    EXPECT_EQ(requests[1]["email"], "cat@example.org");
    EXPECT_NE(requests[1]["requestID"], requests[0]["requestID"]);
    EXPECT_TRUE(form->showsDeliveryNote());
    // The new challenge starts a countdown of its own, so the button is closed again.
    EXPECT_FALSE(form->resendEnabled());

    // The right code, pasted with a space: signed in; the sheet's closing
    // opens the profile.
    verify(" 314 159");
    // The last login body is the one to read, since the first holds the wrong code. The space
    // inside the pasted text is gone by the time it is sent.
    EXPECT_EQ(sent("/v1/auth/email/login").back()["code"], "314159");
    EXPECT_FALSE(vpn().needsActivation());
    EXPECT_FALSE(form->codeStep());
    EXPECT_TRUE(vpn().profileAfterLogin());
    // No sheet exists in this test, so its closing is reported by hand. The profile opens on that
    // report, and the wish for it is used up in doing so.
    presenter->signInClosed();
    EXPECT_TRUE(until([&] { return presenter->showProfile(); }));
    EXPECT_FALSE(vpn().profileAfterLogin());
    // No Apple sign-in here: its challenge is never asked for.
    EXPECT_TRUE(plane.requests("/v1/auth/apple/challenge").empty());
}

TEST_F(SignInForm, AnExpiredCodeIsRefusedUntilANewOneIsSent) {
    requestCode("cat@example.org");
    // One second past the code's lifetime. The same digits are accepted after the resend below, so
    // the age of the challenge is what decides.
    advance(FakeEmailSignIn::lifetime + 1);
    verify(FakeEmailSignIn::code);
    EXPECT_EQ(form->error().toStdString(), FakeEmailSignIn::expiredText);
    EXPECT_TRUE(form->codeStep());

    form->resendCode();
    ASSERT_TRUE(until([&] { return plane.requests("/v1/auth/email/request").size() == 2 && !form->busy(); }));
    verify(FakeEmailSignIn::code);
    EXPECT_FALSE(form->hasError());
    EXPECT_FALSE(vpn().needsActivation());
}

TEST_F(SignInForm, ChangingTheAddressKeepsItAndDropsTheCodeAndTheError) {
    requestCode("cat@example.org");
    verify("111111");
    ASSERT_TRUE(form->hasError());
    // A half-typed code gives changeAddress() something to drop; the address alone has to survive,
    // so that it can be corrected.
    form->setLoginCode("12");
    form->changeAddress();
    EXPECT_FALSE(form->codeStep());
    EXPECT_FALSE(form->hasError());
    EXPECT_EQ(form->loginCode(), "");
    EXPECT_EQ(form->loginEmail(), "cat@example.org");

    // The address check is the model's; its text shows here.
    requestCode("no-at-sign");
    EXPECT_EQ(form->error().toStdString(), "Проверь адрес электронной почты");
    EXPECT_FALSE(form->codeStep());
}

TEST_F(SignInForm, TheReviewerPasswordIsEmptiedAfterEveryAttempt) {
    plane.route("/v1/auth/review/login", FakeReply::json(R"({"error":"Неверный пароль"})", 401));
    form->setReviewerExpanded(true);
    form->setReviewerUsername("reviewer");
    form->setReviewerPassword("secret-1");
    form->signInReviewer();
    // A refused attempt empties the password but keeps the user name. The recorded request still
    // holds the password, so it was read before the field was emptied.
    ASSERT_TRUE(until([&] { return form->reviewerPassword().isEmpty() && !form->busy(); }));
    EXPECT_EQ(form->reviewerUsername(), "reviewer");
    EXPECT_EQ(sent("/v1/auth/review/login").back()["password"], "secret-1");
    EXPECT_TRUE(form->hasError());
    EXPECT_TRUE(vpn().needsActivation());

    plane.route("/v1/auth/review/login", FakeReply::json(serviceConfiguration().dump()));
    form->setReviewerPassword("secret-2");
    form->signInReviewer();
    // Two separate waits, so the test does not depend on whether the access arrives or the
    // password is emptied first.
    ASSERT_TRUE(until([&] { return !vpn().needsActivation(); }));
    ASSERT_TRUE(until([&] { return form->reviewerPassword().isEmpty(); }));
    EXPECT_TRUE(vpn().profileAfterLogin());
}

TEST_F(SignInForm, WhileBusyNoButtonStartsAnything) {
    // The reply is held until the gate opens, which keeps the form busy for as long as the test
    // needs.
    auto gate = std::make_shared<test::Gate>();
    plane.route("/v1/auth/email/request", FakeReply::json(R"({"id":"ch-9","expiresAt":"2030-01-01T00:00:00Z","retryAfter":0})").after(gate));
    form->setLoginEmail("cat@example.org");
    form->requestCode();
    ASSERT_TRUE(until([&] { return form->busy(); }));

    // Each of these would leave a trace if it started: a request, the linking state, a cleared
    // activation flag or an emptied reviewer password.
    form->requestCode();
    form->continueAsGuest();
    form->setReviewerPassword("p");
    form->signInReviewer();
    form->linkDevice();
    form->later();
    settle();
    EXPECT_FALSE(form->linkingDevice());
    EXPECT_TRUE(vpn().needsActivation());
    EXPECT_EQ(form->reviewerPassword(), "p");
    // The requests are counted only after the held reply is through, so an action that had merely
    // been queued would show up as well.
    gate->open();
    ASSERT_TRUE(until([&] { return !form->busy(); }));
    EXPECT_EQ(plane.requests("/v1/auth/email/request").size(), 1u);
    EXPECT_TRUE(plane.requests("/v1/auth/review/login").empty());
    EXPECT_TRUE(plane.requests("/v1/access/billing/guest").empty());

    // The same two calls work once the form is idle, which shows that being busy is what stopped
    // them above.
    form->linkDevice();
    EXPECT_TRUE(form->linkingDevice());
    form->later();
    EXPECT_FALSE(vpn().needsActivation());
}

}  // namespace
}  // namespace qm
