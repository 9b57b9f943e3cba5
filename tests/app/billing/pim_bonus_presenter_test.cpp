/*
 * Checks the bonus page from its plain helper functions up to the presenter talking to a fake
 * control plane. The first tests feed tables of input to the money, QR and cabinet link functions.
 * The fixture then gives a presenter the test's executor, request layer and store, and stands in
 * for the browser and the clipboard with lambdas that append to vectors. A fixture test sets a
 * route first and then loads or opens the cabinet, because the fake answers with what is routed at
 * that time. The presenter lives through the whole test, so several expectations rest on what an
 * earlier step left behind.
 */
#include "app/billing/views/pim_bonus_presenter.hpp"

#include <QBuffer>
#include <QImage>

#include <gtest/gtest.h>

#include "tests/app/billing/device_link_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Json;

// --- The page's values ---

TEST(BonusPage, AmountsShowAsRoublesWithTwoDecimals) {
    // 5 needs its kopecks padded to two digits, and -150 must carry one sign in front: dividing
    // and taking the remainder without care would give "-1.-50".
    const std::vector<std::pair<std::int64_t, const char*>> cases = {
        {1250, "12.50"}, {5, "0.05"}, {0, "0.00"}, {-150, "-1.50"}, {123456789, "1234567.89"}};
    for (const auto& [kopecks, text] : cases) EXPECT_EQ(bonusRoubles(kopecks).toStdString(), text) << kopecks;
}

TEST(BonusPage, TheInvitationQRComesFromBareOrDataURLBase64) {
    const Bytes png = test::qrFixturePNG();
    const std::string bare = base64::encode(png);
    EXPECT_FALSE(bonusQRImage(bare).isNull());
    EXPECT_FALSE(bonusQRImage("data:image/png;base64," + bare).isNull());
    EXPECT_FALSE(bonusQRImage("data:image/png;base64," + bare + ",").isNull());  // empty pieces are dropped
    // What is left after dropping empty pieces must itself be base64 of an image. An empty text or
    // a lone comma leaves no piece, and a prefix without data leaves only the prefix. The encoded
    // "not an image" decodes but is no picture, and the last entry shows that a line break inside
    // the base64 is not skipped.
    for (const std::string& bad : {std::string(), std::string(","), std::string("data:image/png;base64,"),
                                  std::string("not base64!"), base64::encode(toBytes("not an image")),
                                  bare.substr(0, 20) + "\n" + bare.substr(20)}) {
        // Only the first 40 characters go into the failure message, since some of these inputs
        // hold a whole encoded picture.
        EXPECT_TRUE(bonusQRImage(bad).isNull()) << bad.substr(0, 40);
    }
}

TEST(BonusPage, TheCabinetLinkIsTheProductSitesWithOneSectionAndCash) {
    struct Case {
        const char* link;
        bool cash;
        const char* expected;  // null: refused
    };
    // Items named section or cash are removed wherever they stand and one of each is added at the
    // end, while other items keep their order. The %26 in t=a%26b must stay encoded, or b would
    // become an item of its own. The host must be equal, not merely begin with the product's, but
    // its letter case and port do not matter.
    const std::vector<Case> cases = {
        {"https://quillmere.example/cabinet", false, "https://quillmere.example/cabinet?section=bonuses&cash=0"},
        {"https://quillmere.example/cabinet", true, "https://quillmere.example/cabinet?section=bonuses&cash=1"},
        {"https://quillmere.example/c?t=a%26b&x=1", false,
         "https://quillmere.example/c?t=a%26b&x=1&section=bonuses&cash=0"},
        {"https://quillmere.example/c?section=plans&cash=1&t=2&section=x", false,
         "https://quillmere.example/c?t=2&section=bonuses&cash=0"},
        {"https://QUILLMERE.example:8443/c", true, "https://quillmere.example:8443/c?section=bonuses&cash=1"},
        {"http://quillmere.example/cabinet", false, nullptr},
        {"https://elsewhere.example/cabinet", false, nullptr},
        {"https://quillmere.example.evil.example/c", false, nullptr},
        {"file:///etc/passwd", false, nullptr},
        {"javascript:alert(1)", false, nullptr},
        {"/cabinet", false, nullptr},
    };
    for (const auto& c : cases) {
        const auto link = bonusCabinetLink(c.link, "quillmere.example", c.cash);
        if (!c.expected) {
            EXPECT_FALSE(link) << c.link;
            continue;
        }
        // An assertion that stops the test, because the next line dereferences the optional.
        ASSERT_TRUE(link) << c.link;
        EXPECT_EQ(link->toString(QUrl::FullyEncoded).toStdString(), c.expected) << c.link;
    }
}

// --- Loading and the cabinet, against the service ---

class BonusPresenterTest : public test::BillingFixture, public ::testing::Test {
protected:
    static constexpr const char* bonusesPath = "/v1/customer/bonuses";
    static constexpr const char* webLinkPath = "/v1/access/billing/web-link";

    // The key is stored before any request is made and comes back as "Bearer tok-b" in the account
    // test. The storefront lambda reads the member at each call, so a test can change it after the
    // services are set.
    BonusPresenterTest() {
        storeAccess("tok-b");
        page.setServices({mainActor.get_executor(), requests, ControlPlaneFixture::store,
                          [this] { return storefront; }, [this](const QUrl& url) { opened.push_back(url); },
                          [this](const QString& text) { copied.push_back(text); }});
        // Has to match the host of the link in the cabinet test, or that link would be refused.
        page.setWebHost("127.0.0.1");
    }

    static Json account(std::int64_t available = 1250, bool enabled = true) {
        return {{"availableKopecks", available},
                {"pendingKopecks", 5},
                {"invited", 3},
                {"url", "https://quillmere.example/i/abc"},
                {"qrSrc", "data:image/png;base64," + base64::encode(test::qrFixturePNG())},
                {"settings",
                 {{"enabled", enabled}, {"giftDays", 7}, {"firstPaymentBonus", 100}, {"firstPaymentMinimumRubles", 299}}}};
    }
    void load() { run(page.load()); }
    // Waits first for the request to arrive and then for the work to end; the second wait alone
    // could pass before the work had begun. A failed assertion here leaves only this helper, and
    // the test goes on.
    void openCabinet() {
        page.openCabinet();
        ASSERT_TRUE(test::processUntil([&] { return plane.requests(webLinkPath).size() > webLinks; }));
        ++webLinks;
        ASSERT_TRUE(test::processUntil([&] { return !page.working(); }));
    }

    PimBonusPresenter page;
    std::optional<std::string> storefront;
    std::vector<QUrl> opened;
    std::vector<QString> copied;
    // Cabinet requests already seen. The plane keeps earlier requests when a route changes, so a
    // new one shows only as a count above this.
    std::size_t webLinks = 0;
};

TEST_F(BonusPresenterTest, TheAccountShowsItsBalanceTermsQRAndLink) {
    plane.route(bonusesPath, FakeReply::json(account().dump()));
    load();
    ASSERT_TRUE(page.hasAccount());
    EXPECT_EQ(page.balanceText().toStdString(), "12.50 бонусов");
    EXPECT_EQ(page.pendingText().toStdString(), "Ожидают подтверждения: 0.05");
    EXPECT_EQ(page.termsText().toStdString(),
              "Друг получит 7 дней VPN. После его первой оплаты от 299 ₽ тебе начислим 100 бонусов.");
    EXPECT_EQ(page.invitedText().toStdString(), "Приглашено друзей: 3");
    EXPECT_TRUE(page.hasQR());
    EXPECT_TRUE(page.sharingEnabled());
    EXPECT_FALSE(page.suspended());
    EXPECT_EQ(plane.requests(bonusesPath).at(0).header("Authorization"), "Bearer tok-b");

    page.share();
    EXPECT_EQ(copied, std::vector<QString>{"https://quillmere.example/i/abc"});
    EXPECT_TRUE(page.copied());

    // Suspended: sharing is off, the rest stays.
    Json suspended = account(1250, false);
    // The link is broken as well, which shows that a text that is no URL gives an empty invitation
    // link and does not fail the load.
    suspended["url"] = "not a link";
    plane.route(bonusesPath, FakeReply::json(suspended.dump()));
    load();
    EXPECT_TRUE(page.suspended());
    EXPECT_FALSE(page.sharingEnabled());
    EXPECT_TRUE(page.invitationLink().isEmpty());
    page.share();
    EXPECT_EQ(copied.size(), 1u);
}

TEST_F(BonusPresenterTest, AFailedReloadKeepsTheBalanceAndAGoodOneClearsTheError) {
    // A null body is a valid answer meaning no account, so it sets no error.
    plane.route(bonusesPath, FakeReply::json("null"));
    load();
    EXPECT_FALSE(page.hasAccount());
    EXPECT_FALSE(page.hasError());

    plane.route(bonusesPath, FakeReply::json(account().dump()));
    load();
    plane.route(bonusesPath, FakeReply::json(R"({"error":"Нет доступа"})", 403));
    load();
    EXPECT_EQ(page.balanceText().toStdString(), "12.50 бонусов");
    EXPECT_EQ(page.error().toStdString(), "Нет доступа");

    // A different amount, 99 kopecks, so that 0.99 can only come from this load and not from the
    // balance kept above.
    plane.route(bonusesPath, FakeReply::json(account(99).dump()));
    load();
    EXPECT_EQ(page.balanceText().toStdString(), "0.99 бонусов");
    EXPECT_FALSE(page.hasError());

    // Signed out: the sign-in text, the balance kept.
    ControlPlaneFixture::store.remove(SharedSecureStore::Account::active);
    // The route would still answer with an account, so the error comes from the missing key alone.
    load();
    EXPECT_EQ(page.error().toStdString(), PimBonusPresenter::signInFirstText);
    EXPECT_TRUE(page.hasAccount());
}

TEST_F(BonusPresenterTest, TheCabinetOpensOnlyTheProductSiteWithTheStorefrontsCash) {
    const std::string site = "https://127.0.0.1:9/cabinet?token=t1";
    plane.route(webLinkPath, FakeReply::json(R"({"error":"Попробуй позже"})", 400));
    openCabinet();
    EXPECT_EQ(page.error().toStdString(), "Попробуй позже");
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(plane.requests(webLinkPath).at(0).body, "{}");

    // A success opens the page and leaves the earlier text.
    plane.route(webLinkPath, FakeReply::json(Json{{"url", site}}.dump()));
    openCabinet();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].toString().toStdString(), site + "&section=bonuses&cash=0");
    EXPECT_EQ(page.error().toStdString(), "Попробуй позже");

    // With no storefront the link above ended in cash=0; a value here turns it into cash=1 at the
    // next opening.
    storefront = "RUS";
    openCabinet();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(opened[1].toString().toStdString(), site + "&section=bonuses&cash=1");

    // Another site is not opened; a link that is no URL is dropped silently.
    plane.route(webLinkPath, FakeReply::json(Json{{"url", "https://elsewhere.example/c"}}.dump()));
    openCabinet();
    EXPECT_EQ(page.error().toStdString(), PimBonusPresenter::cabinetRefusedText);
    // A good load removes the refusal text first; otherwise the check below could not tell whether
    // the unusable link had set an error.
    plane.route(bonusesPath, FakeReply::json(account().dump()));
    load();
    plane.route(webLinkPath, FakeReply::json(Json{{"url", "not a link"}}.dump()));
    openCabinet();
    EXPECT_FALSE(page.hasError());
    EXPECT_EQ(opened.size(), 2u);
}

}  // namespace
}  // namespace qm
