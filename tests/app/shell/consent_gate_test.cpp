/*
 * Opens the main window through a view fixture and checks which of two screens it holds: the
 * consent screen or the home screen. The choice follows one text in the user defaults, which the
 * tests either write themselves or leave to the screen's own buttons. Clicks are mouse events at
 * window positions, and a screen counts as shown when its item can be found by name. A spy on the
 * model's savedStateLoaded signal tells whether the start-up load went ahead, so it is attached
 * before the window opens.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>

#include <QDesktopServices>
#include <QSignalSpy>
#include <QTest>
#include <QUrl>

#include "app/shell/product_site.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "platform/store/defaults_store.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

// Compared as a whole list, so order, wording and count all matter. Adjacent literals join into
// one entry and a comma ends it, which gives twelve entries; a dropped comma would merge two of
// them.
const QStringList consentTexts{
    "Перед подключением",
    "Какие данные получает Квиллмир",
    "Устройство и подписка",
    "Технический идентификатор, платформа и сведения о покупке — чтобы выдать доступ, восстановить подписку и "
    "соблюдать лимит устройств.",
    "VPN и расход трафика",
    "Выбранный сервер, время сессии, объём переданных данных и ошибки соединения — для лимита трафика, безопасности "
    "и восстановления связи. IP-адрес может временно попадать в технические журналы сервера.",
    "Аккаунт и котики — по желанию",
    "При входе — email для кода. При публикации — профиль, фото, лайки и комментарии для ленты и синхронизации.",
    "Данные передаются по защищённому соединению на серверы Tarnel Inc и поставщиков инфраструктуры. Мы не продаём "
    "данные VPN и не используем их для рекламы. Содержимое сообщений и звонков не сохраняем. Технические журналы "
    "хранятся краткосрочно; данные доступа — пока он действует. Платёжные записи сохраняются в сроки, требуемые "
    "законом.",
    "Политика конфиденциальности",
    "Согласен, продолжить",
    "Не согласен",
};
// Kept out of consentTexts because a fresh screen must not show it.
const QString declineNote =
    "Данные не отправлены. Для работы VPN и покупки доступа нужно согласие. Можно закрыть приложение и вернуться "
    "позже.";

// Gives null when the window holds no such item, which is how the tests tell that a screen is
// absent. Looked up anew at each call, since accepting replaces one screen with the other.
QQuickItem* item(test::ViewFixture& view, const char* name) {
    return test::findItem(view.window()->contentItem(), QString::fromLatin1(name));
}

// Scrolls the consent screen until `target` is in the window, then clicks its centre.
void click(test::ViewFixture& view, QQuickItem* target) {
    // A failed assertion returns from this helper alone; the calling test goes on.
    ASSERT_TRUE(target);
    QObject* flickable = item(view, "consentScreen")->property("contentItem").value<QObject*>();
    // Measured against the viewport, so the current scroll is already counted in: 0 is the top
    // edge and `visible` the bottom edge.
    const qreal bottom = target->mapToItem(qobject_cast<QQuickItem*>(flickable), {0, target->height()}).y();
    const qreal top = bottom - target->height();
    const qreal visible = flickable->property("height").toReal();
    // With a viewport of 600 and a target bottom of 700, contentY grows by 100 and the target ends
    // flush with the bottom edge. A top of -30 instead lowers contentY by 30. For a target that
    // fits the viewport at most one of the two applies.
    if (bottom > visible) flickable->setProperty("contentY", flickable->property("contentY").toReal() + bottom - visible);
    if (top < 0) flickable->setProperty("contentY", flickable->property("contentY").toReal() + top);
    QCoreApplication::processEvents();
    // The centre is mapped after scrolling, so the point is the target's new place. The event goes
    // to the window, not to the item, so an item lying over the target could take the click.
    QTest::mouseClick(view.window(), Qt::LeftButton, {},
                      target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
}

// The consent in the user defaults of the view's program.
std::optional<std::string> storedConsent(test::ViewFixture& view) {
    return view.services().defaults().string(vpnDataConsentKey).value;
}
bool agreed(test::ViewFixture& view) { return hasVPNDataConsent(view.services().defaults()); }

TEST(ConsentGate, FreshProfileShowsTheConsentScreenInTheMainWindow) {
    test::ViewFixture view;
    QSignalSpy loads(&view.model(), &VPNModel::savedStateLoaded);
    QQuickWindow* window = view.openMainWindow();
    ASSERT_TRUE(window);
    EXPECT_EQ(window->title(), "Квиллмир");
    EXPECT_EQ(window->size(), QSize(480, 780));
    EXPECT_EQ(window->minimumSize(), QSize(440, 700));

    ASSERT_TRUE(item(view, "consentScreen"));
    EXPECT_FALSE(item(view, "homeScreen"));
    EXPECT_EQ(test::visibleTexts(item(view, "consentScreen")), consentTexts);
    EXPECT_TRUE(item(view, "vpnDataConsentAccept"));
    EXPECT_FALSE(agreed(view));
    // Gives a load that was merely queued its chance to run before the count is checked.
    QCoreApplication::processEvents();
    EXPECT_EQ(loads.count(), 0);  // the start-up step waits for the home screen
}

TEST(ConsentGate, DeclineShowsTheNoteOnceThenAcceptSwitchesAtOnce) {
    test::ViewFixture view;
    QSignalSpy loads(&view.model(), &VPNModel::savedStateLoaded);
    ASSERT_TRUE(view.openMainWindow());

    click(view, item(view, "consentDecline"));
    click(view, item(view, "consentDecline"));
    const QStringList texts = test::visibleTexts(item(view, "consentScreen"));
    EXPECT_EQ(texts.count(declineNote), 1);
    // The second decline must not add another note: 12 texts and one note make 13.
    EXPECT_EQ(texts.size(), consentTexts.size() + 1);
    EXPECT_FALSE(storedConsent(view));  // nothing stored

    click(view, item(view, "vpnDataConsentAccept"));
    // At once: no further turn of the event loop.
    EXPECT_TRUE(item(view, "homeScreen"));
    EXPECT_FALSE(item(view, "consentScreen"));
    EXPECT_EQ(storedConsent(view), "vpn-data-v1");
    EXPECT_TRUE(agreed(view));
    EXPECT_TRUE(test::processUntil([&] { return loads.count() == 1; }));
}

TEST(ConsentGate, OnlyTheExactAgreedTextOpensTheHomeScreen) {
    struct Case {
        const char* name;
        std::function<void(DefaultsStore&)> store;
        bool agreed;
    };
    // The refused texts differ in letter case, in version or by being empty; the last two values
    // sit under the right key but have another type.
    const Case cases[] = {
        {"agreed", [](DefaultsStore& s) { s.setString(vpnDataConsentKey, "vpn-data-v1"); }, true},
        {"other case", [](DefaultsStore& s) { s.setString(vpnDataConsentKey, "VPN-Data-V1"); }, false},
        {"other version", [](DefaultsStore& s) { s.setString(vpnDataConsentKey, "vpn-data-v2"); }, false},
        {"empty", [](DefaultsStore& s) { s.setString(vpnDataConsentKey, ""); }, false},
        {"a number", [](DefaultsStore& s) { s.setNumber(vpnDataConsentKey, 1); }, false},
        {"a Boolean", [](DefaultsStore& s) { s.setBool(vpnDataConsentKey, true); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::ViewFixture view;
        DefaultsStore store = view.services().defaults();
        // Stored before the window opens, so the first screen shown already has to follow the
        // value.
        c.store(store);
        QSignalSpy loads(&view.model(), &VPNModel::savedStateLoaded);
        ASSERT_TRUE(view.openMainWindow());
        // The two checks together demand exactly one screen: home without consent when agreed,
        // consent without home otherwise.
        EXPECT_EQ(item(view, "homeScreen") != nullptr, c.agreed);
        EXPECT_EQ(item(view, "consentScreen") == nullptr, c.agreed);
        EXPECT_EQ(agreed(view), c.agreed);
        if (c.agreed) {
            EXPECT_TRUE(test::processUntil([&] { return loads.count() == 1; }));
        }
    }
}

TEST(ConsentGate, AcceptThatCannotBeStoredKeepsTheConsentScreen) {
    test::ViewFixture view;
    // A folder where the defaults file should be: every write fails, whoever runs the test.
    std::filesystem::create_directories(view.services().defaults().file());
    QSignalSpy loads(&view.model(), &VPNModel::savedStateLoaded);
    ASSERT_TRUE(view.openMainWindow());

    click(view, item(view, "vpnDataConsentAccept"));
    EXPECT_TRUE(item(view, "consentScreen"));
    EXPECT_FALSE(item(view, "homeScreen"));
    EXPECT_FALSE(agreed(view));
    QCoreApplication::processEvents();
    EXPECT_EQ(loads.count(), 0);
}

// Records the addresses handed to the user's browser.
class UrlRecorder : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // setUrlHandler finds this method by its name, so it has to stay a slot that takes a QUrl.
    void open(const QUrl& url) { opened.append(url); }
};

TEST(ConsentGate, PrivacyLinkOpensThePrivacyPageInTheBrowser) {
    test::ViewFixture view;
    UrlRecorder browser;
    QDesktopServices::setUrlHandler("https", &browser, "open");
    ASSERT_TRUE(view.openMainWindow());

    click(view, item(view, "privacyLink"));
    // The handler holds for the whole process. It is removed ahead of the size check, because a
    // failure there leaves the test and destroys the recorder.
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.first(), ProductSite::privacyPage());
    // Spelled out too, since the comparison with privacyPage() would still pass if that function
    // itself gave a wrong address.
    EXPECT_EQ(browser.opened.first().toString(),
              QString::fromStdString("https://" + ProductSite::webHost() + "/privacy.html"));
    EXPECT_TRUE(item(view, "consentScreen"));  // nothing else changes
    EXPECT_FALSE(storedConsent(view));
}

// A development build's web host (the development service) takes the
// built-in one's place in the link.
TEST(ConsentGate, PrivacyLinkFollowsTheWebHostTheAppWasGiven) {
    test::ViewFixture view;
    // Set before the window opens. The host carries a port, which must survive in the link.
    ProductSite::useWebHost(view.engine(), "127.0.0.1:4443");
    UrlRecorder browser;
    QDesktopServices::setUrlHandler("https", &browser, "open");
    ASSERT_TRUE(view.openMainWindow());

    click(view, item(view, "privacyLink"));
    QDesktopServices::unsetUrlHandler("https");
    ASSERT_EQ(browser.opened.size(), 1);
    EXPECT_EQ(browser.opened.first().toString(), QStringLiteral("https://127.0.0.1:4443/privacy.html"));
}

TEST(ConsentGate, ConsentIsAnsweredTheSameOnAnotherThread) {
    test::ViewFixture view;
    // launch::async forces a separate thread, and get() waits for its answer, so the read does not
    // overlap the writes made below.
    auto elsewhere = [&view] { return std::async(std::launch::async, [&view] { return agreed(view); }).get(); };
    EXPECT_FALSE(elsewhere());
    DefaultsStore defaults = view.services().defaults();
    defaults.setString(vpnDataConsentKey, "vpn-data-v1");
    EXPECT_TRUE(elsewhere());
    // One trailing space is enough to lose consent: the text is not trimmed, and the earlier yes
    // is not remembered.
    defaults.setString(vpnDataConsentKey, "vpn-data-v1 ");
    EXPECT_FALSE(elsewhere());
}

}  // namespace
}  // namespace qm

#include "consent_gate_test.moc"
