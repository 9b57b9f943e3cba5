// The web account sheet's rules: which personal links open and how their
// query ends, the account summary, and the sheet against the fake control
// plane's billing routes with a recording URL handler.
#include <gtest/gtest.h>

#include <QUrl>

#include "app/billing/pim_billing_store.hpp"
#include "app/billing/views/pim_direct_billing_presenter.hpp"
#include "devservice/peers/fake_billing_account.hpp"
#include "tests/app/home/home_fixture.hpp"

namespace qm {
namespace {

using test::FakeBillingAccount;
using test::FakeReply;

// The scheme is compared as written, so HTTPS in capitals is refused, and a subdomain does not
// pass for the host. The query keeps its text, including %20 and an item without a value, and
// cash=1 goes last but before a fragment. An earlier cash=0 stays in place, unlike in the bonus
// page's link, where it is replaced.
TEST(WebAccountLink, OnlyTheProductsHostOverHttpsWithCashAppended) {
    const struct {
        const char* link;
        const char* host;
        std::optional<std::string> opened;
    } cases[] = {
        {"https://quillmere.app/account?x=1", "quillmere.app", "https://quillmere.app/account?x=1&cash=1"},
        {"https://quillmere.app/account", "quillmere.app", "https://quillmere.app/account?cash=1"},
        {"https://quillmere.app/account?cash=0", "quillmere.app", "https://quillmere.app/account?cash=0&cash=1"},
        {"https://quillmere.app/?", "quillmere.app", "https://quillmere.app/?cash=1"},
        {"https://quillmere.app/a?b=%20c&d", "quillmere.app", "https://quillmere.app/a?b=%20c&d&cash=1"},
        // Port, user, path and fragment are not looked at.
        {"https://who@quillmere.app:8443/p#part", "quillmere.app", "https://who@quillmere.app:8443/p?cash=1#part"},
        {"https://127.0.0.1:40123/account?account=u1", "127.0.0.1:40123",
         "https://127.0.0.1:40123/account?account=u1&cash=1"},
        {"http://quillmere.app/account", "quillmere.app", std::nullopt},
        {"HTTPS://quillmere.app/account", "quillmere.app", std::nullopt},
        {"https://pay.quillmere.app/account", "quillmere.app", std::nullopt},
        {"https://quillmere.app.example.org/account", "quillmere.app", std::nullopt},
        {"https:///account", "quillmere.app", std::nullopt},
        {"quillmere.app/account", "quillmere.app", std::nullopt},
        {"https://quill mere.app/", "quillmere.app", std::nullopt},
        {"", "quillmere.app", std::nullopt},
    };
    for (const auto& c : cases) {
        // Compares optionals, so a refused link must give no value at all rather than an empty
        // text.
        EXPECT_EQ(webAccountLink(c.link, c.host), c.opened) << c.link;
    }
}

// ICU writes the year's mark after a narrow no-break space.
TEST(WebAccountSummary, ValidityLineInRussian) {
    const Date now = Date::fromUnix(1'780'000'000);  // 2026-05-28
    // The wording follows from the comparison with now, 28 May 2026: December lies ahead and reads
    // as valid until then, February lies behind and reads as expired. Fractions of a second are
    // accepted too.
    EXPECT_EQ(validityLine("2026-12-01T12:00:00Z", now), QString::fromUtf8("До 1 декабря 2026\u202fг."));
    EXPECT_EQ(validityLine("2026-12-01T12:00:00.250Z", now), QString::fromUtf8("До 1 декабря 2026\u202fг."));
    EXPECT_EQ(validityLine("2026-02-01T12:00:00Z", now), QString::fromUtf8("Истёк 1 февраля 2026\u202fг."));
    // A date that cannot be read gives no line, so that the caller can leave it out.
    EXPECT_EQ(validityLine("1 декабря", now), std::nullopt);
    EXPECT_EQ(validityLine("", now), std::nullopt);
}

// Puts the sheet on the home fixture's app, whose URL opener records pages instead of showing
// them. The billing fake answers on the same plane for the key tok-1.
struct WebAccountSheet : test::HomeFixture, ::testing::Test {
    WebAccountSheet() : billing(plane, "tok-1") {
        presenter.setApp(app.get());
        presenter.setWebHost(QStringLiteral("quillmere.app"));
    }
    void openAndWait() {
        presenter.openAccount();
        // Checked before the event loop runs: the sheet has to turn busy within the call itself,
        // not when the answer comes.
        EXPECT_TRUE(presenter.opening());
        EXPECT_EQ(presenter.buttonTitle().toStdString(), "Открываем…");
        ASSERT_TRUE(until([&] { return !presenter.opening(); }));
        EXPECT_EQ(presenter.buttonTitle().toStdString(), "Открыть личный кабинет");
    }

    // The pages handed to the app's URL opener, as they would reach the browser.
    QStringList openedUrls() const {
        QStringList urls;
        // Fully encoded, so that escapes such as %20 are compared as they are sent.
        for (const QUrl& url : opener->opened) urls.append(url.toString(QUrl::FullyEncoded));
        return urls;
    }

    FakeBillingAccount billing;
    PimDirectBillingPresenter presenter;
};

TEST_F(WebAccountSheet, TheSummaryCountsTheDevicesInUse) {
    // The devices in use are the difference of two of these numbers: 3 - 1 = 2, out of 5.
    billing.setAccount(FakeBillingAccount::account("2030-03-05T12:00:00Z", 3, 1, 5));
    EXPECT_FALSE(presenter.showsAccount());
    presenter.load();
    ASSERT_TRUE(until([&] { return presenter.showsAccount(); }));
    EXPECT_EQ(presenter.devices().toStdString(), "Устройств: 2 из 5");
    EXPECT_EQ(presenter.validity().toStdString(), "До 5 марта 2030\u202fг.");

    billing.setAccount(FakeBillingAccount::account("когда-нибудь", 0, 0, 1));
    presenter.load();
    // The account is already shown from the first load, so waiting for that would end at once. The
    // changed text is what proves that the second answer arrived.
    ASSERT_TRUE(until([&] { return presenter.devices() == QString::fromUtf8("Устройств: 0 из 1"); }));
    EXPECT_EQ(presenter.validity(), QString());
}

TEST_F(WebAccountSheet, OpensThePersonalLinkWithCashAfterItsItems) {
    const struct {
        const char* link;
        const char* opened;
    } cases[] = {
        {"https://quillmere.app/account?x=1", "https://quillmere.app/account?x=1&cash=1"},
        {"https://quillmere.app/account", "https://quillmere.app/account?cash=1"},
        {"https://quillmere.app/account?cash=0", "https://quillmere.app/account?cash=0&cash=1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.link);
        // Emptied for each case, so that the list holds just the page this link opened.
        opener->opened.clear();
        billing.setLink(c.link);
        openAndWait();
        EXPECT_EQ(openedUrls(), QStringList{QString::fromUtf8(c.opened)});
        EXPECT_EQ(presenter.errorText(), QString());
    }
    const auto asked = plane.requests(FakeBillingAccount::linkPath);
    // The plane keeps the requests of all three cases, one for each opening.
    ASSERT_EQ(asked.size(), 3u);
    EXPECT_EQ(asked[0].method, "POST");
    EXPECT_EQ(asked[0].body, "{}");
}

TEST_F(WebAccountSheet, RefusesOtherLinksAndShowsFailures) {
    for (const char* link : {"http://quillmere.app/account", "https://pay.quillmere.app/account", "not a link"}) {
        SCOPED_TRACE(link);
        billing.setLink(link);
        openAndWait();
        EXPECT_EQ(presenter.errorText().toStdString(), "Не удалось открыть личный кабинет");
    }
    // Checked once after the loop, which covers the three refused links together.
    EXPECT_TRUE(openedUrls().isEmpty());

    // The service's own refusal, and a fresh attempt clears it.
    billing.failLinks(403, "Аккаунт заблокирован");
    openAndWait();
    EXPECT_EQ(presenter.errorText().toStdString(), "Аккаунт заблокирован");
    billing.setLink("https://quillmere.app/account");
    // Called directly and not through the helper, because the old text must be gone at once, while
    // the new request is still under way.
    presenter.openAccount();
    EXPECT_EQ(presenter.errorText(), QString());
    ASSERT_TRUE(until([&] { return !presenter.opening(); }));
    // The one page is from this last attempt; the refusals before it opened none.
    EXPECT_EQ(openedUrls().size(), 1);

    // Without its own failure the sheet shows the store's.
    plane.route(FakeBillingAccount::accountPath, FakeReply::json(R"({"error":"Сервис недоступен"})", 503));
    presenter.load();
    // Waits on the store, which learns of the failed load. The last opening succeeded and left the
    // sheet no failure of its own, so the store's text shows through.
    ASSERT_TRUE(until([&] { return !app->billing()->errorText().isEmpty(); }));
    EXPECT_EQ(presenter.errorText(), app->billing()->errorText());
}

}  // namespace
}  // namespace qm

