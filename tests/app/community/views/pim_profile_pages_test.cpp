// The profile sheet's editor, help, account and devices pages in a window,
// hosted by a stand-in of the sheet that records what the pages ask of it;
// the editor over the community model and the fake community service, the
// devices over the billing store and the fake billing routes.
#include <gtest/gtest.h>

// The fixtures' Asio headers come before Qt's "emit" macro.
#include "tests/app/billing/billing_fixture.hpp"
#include "tests/app/community/views/community_model_fixture.hpp"
#include "devservice/peers/fake_billing_account.hpp"

#include <filesystem>
#include <fstream>

#include <QQmlContext>
#include <QTest>

#include "app/community/views/pim_profile_account_pages.hpp"
#include "app/community/views/pim_profile_editor.hpp"
#include "app/home/pim_palette.hpp"
#include "app/shell/photo_sources.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/app/support/view_fixture.hpp"

// Readable failures for the texts compared here.
inline void PrintTo(const QString& text, std::ostream* out) { *out << '"' << text.toStdString() << '"'; }
// Declared outside qm because googletest finds PrintTo by argument-dependent lookup, and the Qt
// types live in the global namespace. The " | " between the entries shows where one text ends,
// which matters for labels that hold commas themselves.
inline void PrintTo(const QStringList& texts, std::ostream* out) {
    *out << '[' << texts.join(QStringLiteral(" | ")).toStdString() << ']';
}

namespace qm {

namespace {

using test::FakeReply;

// The sheet's members the pages use, each call noted in `log`; the editor's
// failure is shown under the page as the sheet shows it.
const QByteArray pagesWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    property AppContext app
    property string page: "edit"
    property var billingStore: null
    width: 480; height: 1000
    QtObject {
        id: standIn
        objectName: "standInSheet"
        property PimProfileEditor editor: PimProfileEditor {
            model: community
            photos: files
            onSaved: root.page = "profile"
        }
        property var model: community
        property var billing: root.billingStore
        property AppContext app: root.app
        property bool hasLogin: false
        property bool hasDelete: false
        property bool linkingDevice: false
        property string log: ""
        function requestLogin() { log += "login;" }
        function requestDelete() { log += "delete;" }
        function askDeleteAvatar() { log += "askDeleteAvatar;" }
        function askRevoke(device) { log += "revoke " + device.id + " " + device.label + ";" }
        property var opened: []
        function openUrl(url) { opened = opened.concat([url]) }
    }
    Column {
        x: 24; y: 24; width: 432; spacing: 16
        Loader {
            width: parent.width
            sourceComponent: root.page === "edit" ? edit : root.page === "help" ? help
                           : root.page === "account" ? account : root.page === "devices" ? devices : null
        }
        Text {
            objectName: "sheetError"
            visible: standIn.editor.hasError
            width: parent.width
            text: standIn.editor.error
            wrapMode: Text.Wrap
        }
    }
    Component { id: edit; PimProfileEditPage { sheet: standIn } }
    Component { id: help; PimProfileHelpPage { sheet: standIn } }
    Component { id: account; PimProfileAccountPage { sheet: standIn } }
    Component { id: devices; PimProfileDevicesPage { sheet: standIn } }
}
)";

// Joins the community model and its fake service with a QML engine that sees both the model and
// the photo sources. A test usually prepares the service first, then calls open(), then reads
// items by their object names. The helpers from sheet() down use `window` unchecked or hand it on,
// so they need open() to have succeeded.
class ProfilePages : public test::CommunityModelFixture, public ::testing::Test {
protected:
    // The window's QML resolves `community` and `files` by name, so both must be in the root
    // context before createWindow() runs. The context keeps only pointers and takes no ownership.
    ProfilePages() {
        test::FakeProfile profile;
        profile.username = "murka";
        profile.displayName = "Мурка";
        profile.accountEmail = "murka@example.org";
        community.setProfile(profile);
        view.engine().rootContext()->setContextProperty(QStringLiteral("community"), &model);
        view.engine().rootContext()->setContextProperty(QStringLiteral("files"), &files);
    }
    // `window` stays null in a test that failed before or inside createWindow(), hence the check.
    ~ProfilePages() override {
        if (window) window->close();
    }

    // The window starts on its default "edit" page and is switched afterwards, so an editor page
    // is built first for the other names too. The event pass lets the Loader and the bindings
    // settle. An ASSERT failing here ends only open(), not the test that called it.
    void open(const char* page) {
        window = view.createWindow(pagesWindow);
        ASSERT_TRUE(window);
        window->setProperty("page", QString::fromLatin1(page));
        QCoreApplication::processEvents();
    }
    QObject* sheet() { return window->findChild<QObject*>(QStringLiteral("standInSheet")); }
    // The editor is created by the window's QML, so it does not exist before open(), and a load
    // that ended earlier has to be handed to it with takeOpeningLoad().
    PimProfileEditor* editor() { return sheet()->property("editor").value<PimProfileEditor*>(); }
    QString log() { return sheet()->property("log").toString(); }
    QQuickItem* item(const QString& name) { return test::namedItem(window, name); }
    // A missing item counts as not shown, so EXPECT_FALSE(shown(...)) holds both for a hidden item
    // and for one that was not built. Tests that need the row to be absent check item() itself.
    // isVisible() also takes the parents into account.
    bool shown(const QString& name) {
        QQuickItem* found = item(name);
        return found && found->isVisible();
    }
    // isEnabled() is the effective state: a control inside a disabled parent reads as disabled
    // too. A missing item reads as disabled, so a false result alone does not prove that the
    // control exists.
    bool enabled(const QString& name) { return item(name) && item(name)->isEnabled(); }
    void click(const QString& name) { test::clickNamed(window, name); }
    QStringList texts(const char* page) { return test::visibleTexts(item(QString::fromLatin1(page))); }
    // The stream is a temporary, so the file is flushed and closed by the end of the statement and
    // can be imported right after the call. Binary mode keeps the bytes unchanged on every
    // platform.
    void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Declared before `view` so that it is destroyed after it: the engine's context still points
    // at this object while the view is torn down.
    PhotoSources files;
    test::ViewFixture view;
    QQuickWindow* window = nullptr;
};

TEST_F(ProfilePages, TheEditorIsOffUntilItsProfileLoadedThenSavesWhatIsTypedAndLeaves) {
    // Only the next profile request fails, so the retry further down reaches the normal answer
    // without any change to the fake.
    community.failNext("profile", FakeReply::json(R"({"error":"Профиль недоступен"})", 403));
    await(model.loadProfile());
    open("edit");
    // The load ended before the window made the editor. This call gives the editor that outcome,
    // here the failure, and the retry button and the error text follow from it.
    editor()->takeOpeningLoad();
    QCoreApplication::processEvents();
    EXPECT_FALSE(enabled("editAvatarRow"));
    EXPECT_FALSE(enabled("editSave"));
    EXPECT_TRUE(shown("editRetry"));
    // The text is the "error" value of the service's JSON, carried unchanged through the model and
    // the editor to the foot of the page.
    EXPECT_EQ(item("sheetError")->property("text").toString(), "Профиль недоступен");
    // No avatar: no removal; no hidden authors: no section.
    EXPECT_FALSE(shown("editDeletePhoto"));
    EXPECT_FALSE(shown("editHiddenAuthors"));

    click("editRetry");
    // The click only starts a request, so readiness has to be waited for before the fields are
    // read.
    ASSERT_TRUE(test::processUntil([&] { return editor()->ready(); }));
    EXPECT_FALSE(shown("editRetry"));
    EXPECT_FALSE(shown("sheetError"));
    EXPECT_TRUE(enabled("editAvatarRow"));
    EXPECT_EQ(item("editUsername")->property("text").toString(), "murka");
    EXPECT_EQ(item("editDisplayName")->property("text").toString(), "Мурка");
    // The profile of this fixture sets no bio, so the field shows its hint instead of a value.
    EXPECT_EQ(item("editBio")->property("placeholderText").toString(), "Например: живу с двумя котами");
    // The whole page is compared, so an extra or missing label fails the test. The filled fields
    // do not appear here, which is why their contents are read by property above; the empty bio
    // contributes its placeholder.
    EXPECT_EQ(texts("profileEditPage"),
              (QStringList{"М", "Изменить фото", "Выбрать файл",
                           "Фото будет видно в ленте и комментариях на всех устройствах.", "Юзернейм",
                           "3–24 латинские буквы, цифры и _. Юзернейм виден другим людям.", "Как тебя зовут",
                           "О себе", "Например: живу с двумя котами", "Сохранить профиль"}));

    // The typed text lands after the loaded name: "murka" plus " кот" gives "murka кот". The draft
    // takes it as typed, space and Cyrillic letters included.
    test::typeNamed(window, QStringLiteral("editUsername"), QStringLiteral(" кот"));
    EXPECT_EQ(editor()->draft().username, "murka кот");
    click("editSave");
    ASSERT_TRUE(test::processUntil([&] { return window->property("page").toString() == "profile"; }));
    ASSERT_EQ(community.profileSaves().size(), 1u);
    // Parsed values are compared, so the spacing of the request body does not matter. The
    // untouched bio is sent as an empty string and not left out.
    EXPECT_EQ(json::parse(community.profileSaves()[0]),
              json::parse(R"({"username":"murka кот","displayName":"Мурка","bio":""})"));
}

TEST_F(ProfilePages, TheAvatarRowOffersRemovalOnlyForAnAvatarAndShowsTheUpload) {
    // Starts from the profile the constructor set and adds only the avatar id, so that the avatar
    // is the single difference from the other editor tests.
    test::FakeProfile profile = community.profile();
    profile.avatar = "avatar00000000000003";
    community.setProfile(profile);
    await(model.loadProfile());
    open("edit");
    editor()->takeOpeningLoad();
    QCoreApplication::processEvents();
    ASSERT_TRUE(shown("editDeletePhoto"));
    click("editDeletePhoto");
    // The button asks the sheet and deletes nothing itself; the question to the user belongs to
    // the sheet.
    EXPECT_EQ(log(), "askDeleteAvatar;");

    // While a photo uploads, the progress replaces the buttons and nothing
    // else can change.
    const auto photo = home.path() / "cat.jpg";
    // A real JPEG is written, since the import is given a file and not ready bytes.
    writeFile(photo, test::jpegOf(200, 200));
    auto gate = std::make_shared<test::Gate>();
    // The hold must be in place before the import starts. Without it the upload could finish
    // between two event passes and the uploading state would not be seen.
    community.holdNext("profile/avatar", gate);
    editor()->importAvatarFile(QUrl::fromLocalFile(QString::fromStdString(photo.string())));
    ASSERT_TRUE(test::processUntil([&] { return shown("editUploading"); }));
    EXPECT_FALSE(shown("editChangePhoto"));
    EXPECT_FALSE(shown("editChooseFile"));
    EXPECT_FALSE(shown("editDeletePhoto"));
    EXPECT_FALSE(enabled("editSave"));
    // Typing stays possible during the upload: the username field is not locked, while Save is off
    // until the reply comes.
    EXPECT_TRUE(enabled("editUsername"));
    gate->open();
    // The buttons return only after the held reply is let go, and Save follows the same state.
    ASSERT_TRUE(test::processUntil([&] { return shown("editChangePhoto"); }));
    EXPECT_TRUE(enabled("editSave"));
    EXPECT_FALSE(shown("sheetError"));

    // "Выбрать файл" asks for the file chooser.
    click("editChooseFile");
    // The click just raises a flag on the editor. Nothing in this window reacts to it, so no file
    // dialog opens during the test.
    EXPECT_TRUE(editor()->avatarFile());
}

TEST_F(ProfilePages, AHiddenAuthorShownAgainLeavesTheListOnceTheProfileReloads) {
    test::FakePost post;
    post.id = "p1";
    post.author.id = "u9";
    post.author.username = "noisy_cat";
    // The post makes the author known to the service. The author blocked below carries an id
    // alone, so the name "@noisy_cat" on the page has to come from the service's data.
    community.addPosts({post});
    PimAuthor author;
    author.id = "u9";
    await(model.setBlocked(author, true));
    // The list is already filled before the window exists, so the section is expected as soon as
    // the editor has taken the opening load.
    ASSERT_EQ(model.blocked()->count(), 1);
    open("edit");
    editor()->takeOpeningLoad();
    QCoreApplication::processEvents();
    ASSERT_TRUE(shown("editHiddenAuthors"));
    EXPECT_TRUE(test::visibleTexts(item("editHiddenAuthors")).contains("@noisy_cat"));
    EXPECT_TRUE(test::visibleTexts(item("editHiddenAuthors")).contains("Скрытые авторы"));

    // The button's object name ends with the author's id, which lets a test pick one row out of
    // several.
    click("editUnhide-u9");
    // The model's list is waited for, then the service's own set is checked, so the author is
    // released on both sides and not just removed from view.
    ASSERT_TRUE(test::processUntil([&] { return model.blocked()->count() == 0; }));
    EXPECT_TRUE(community.blockedIDs().empty());
    // The model has changed, but the page's bindings may need one more event pass. With the last
    // author gone the section's heading hides as well.
    QCoreApplication::processEvents();
    EXPECT_FALSE(shown("editHiddenAuthors"));
}

TEST_F(ProfilePages, TheHelpPageOpensEveryAddressThroughTheSheet) {
    open("help");
    EXPECT_TRUE(shown("supportChatLink"));
    for (const char* row : {"helpMail", "helpTelegram", "helpPrivacy", "helpTerms"}) click(QString::fromLatin1(row));
    QStringList opened;
    // The fully encoded form keeps "%20" in the mail subject. The default form of toString() would
    // turn it into a space and the comparison would fail.
    for (const QVariant& url : sheet()->property("opened").toList()) opened.append(url.toUrl().toString(QUrl::FullyEncoded));
    EXPECT_EQ(opened, (QStringList{"mailto:support@quillmere.app?subject=Quillmere%20support",
                                   "https://t.me/quillmere_support", "https://quillmere.app/privacy.html",
                                   "https://quillmere.app/terms.html"}));
    EXPECT_TRUE(texts("profileHelpPage").contains("support@quillmere.app"));
    EXPECT_TRUE(texts("profileHelpPage").contains("Запасной контакт в Telegram"));
}

TEST_F(ProfilePages, TheAccountPageShowsItsActionsOnlyWhenTheSheetHasThem) {
    await(model.loadProfile());
    open("account");
    // From the feed: no sign-in, no deletion.
    EXPECT_EQ(texts("profileAccountPage"),
              (QStringList{"ПОЧТА АККАУНТА", "Один аккаунт для всех устройств. Вход по коду доступен для почты этого "
                                             "аккаунта. Если Apple скрывает адрес, используй указанный здесь адрес "
                                             "или вход через Apple."}));
    // The address is missing from the list of texts above, so it is read from its own item, which
    // must also let the user select it with the mouse.
    EXPECT_EQ(item("accountEmail")->property("text").toString(), "murka@example.org");
    EXPECT_TRUE(item("accountEmail")->property("selectByMouse").toBool());

    // The flags change after the page was built, so this also proves that the buttons follow the
    // sheet's properties live.
    sheet()->setProperty("hasLogin", true);
    sheet()->setProperty("hasDelete", true);
    QCoreApplication::processEvents();
    click(QStringLiteral("accountLogin"));
    click(QStringLiteral("accountDelete"));
    EXPECT_EQ(log(), "login;delete;");

    // An account without an e-mail.
    test::FakeProfile profile = community.profile();
    profile.accountEmail.reset();
    community.setProfile(profile);
    // The page stays open during this reload; the new text must arrive through its binding to the
    // model, without reopening the page.
    await(model.loadProfile());
    EXPECT_EQ(item("accountEmail")->property("text").toString(), "Не указана");
}

// Adds the billing store and a fake account to the profile fixture. The store's stored access and
// the fake account use the same token, "tok-1", and the two must stay equal. `account` is an
// optional because it is built in the constructor's body, after the access is stored.
class DevicesPage : public ProfilePages {
protected:
    DevicesPage() : billing(false) {
        billing.consent();
        billing.storeAccess("tok-1");
        account.emplace(billing.plane, "tok-1");
    }
    // The page is first built with no store at all and receives it afterwards, so it has to cope
    // with a null store. The cast to QObject* puts a plain object pointer in the variant for the
    // QML property.
    void openWithBilling() {
        open("devices");
        window->setProperty("billingStore", QVariant::fromValue(static_cast<QObject*>(billing.store.get())));
        QCoreApplication::processEvents();
    }
    // Waiting for "not busy" alone could succeed before the load has even begun, so a new request
    // must have been seen too. The method does not look at the outcome and therefore serves failed
    // loads as well.
    void load() {
        const std::size_t asked = billing.seen().size();
        billing.store->startLoadAccount();
        ASSERT_TRUE(test::processUntil([&] { return billing.seen().size() > asked && !billing.store->busy(); }));
        QCoreApplication::processEvents();
    }
    // Takes the fixture's usual account and replaces only the limit and the device list, so the
    // rest of the answer stays valid for the store.
    static test::Json devicesAccount(test::Json devices, int limit) {
        test::Json made = test::BillingFixture::account();
        made["deviceLimit"] = limit;
        made["devices"] = std::move(devices);
        return made;
    }
    // `revoked` decides whether the device is listed at all; `allowed` decides whether a listed
    // device takes a seat.
    static test::Json device(const std::string& id, const std::string& label, const std::string& platform,
                             bool revoked, bool allowed) {
        return {{"id", id}, {"label", label}, {"platform", platform}, {"revoked", revoked}, {"allowed", allowed}};
    }

    test::BillingFixture billing;
    // Declared after `billing`, so it is destroyed first, while the plane it was given still
    // exists.
    std::optional<test::FakeBillingAccount> account;
};

TEST_F(DevicesPage, SeatsCountOnlyAllowedDevicesAndFreedOnesAreNotListed) {
    // d1 is allowed and takes a seat; d2 is listed but has none; d3 was revoked and drops out
    // although it is still marked allowed. That leaves 1 seat taken of 3.
    account->setAccount(devicesAccount({device("d1", "Ноутбук", "linux", false, true),
                                        device("d2", "Телефон", "ios", false, false),
                                        device("d3", "Старый", "macos", true, true)},
                                       3));
    openWithBilling();
    // Not loaded yet: only the link row.
    EXPECT_FALSE(shown("devicesSeats"));
    EXPECT_FALSE(item("device-d1"));
    load();
    EXPECT_EQ(item("devicesSeats")->property("text").toString(), "1 из 3 мест занято");
    EXPECT_TRUE(shown("device-d1"));
    EXPECT_TRUE(shown("device-d2"));
    // The row must not exist, which is stricter than being hidden.
    EXPECT_FALSE(item("device-d3"));
    EXPECT_TRUE(test::visibleTexts(item("device-d1")).contains("linux"));
    // A device without a seat gets the note after its platform; d1, which has one, shows the
    // platform.
    EXPECT_TRUE(test::visibleTexts(item("device-d2")).contains("ios · Нужно дополнительное место"));
    EXPECT_FALSE(shown("devicesError"));

    click(QStringLiteral("deviceRevoke-d2"));
    EXPECT_EQ(log(), "revoke d2 Телефон;");
    click(QStringLiteral("devicesLink"));
    EXPECT_TRUE(sheet()->property("linkingDevice").toBool());

    // An account without devices.
    account->setAccount(devicesAccount(test::Json::array(), 5));
    load();
    // An empty list still gives a seat line, 0 of 5, and the rows of the earlier answer are
    // removed.
    EXPECT_EQ(item("devicesSeats")->property("text").toString(), "0 из 5 мест занято");
    EXPECT_FALSE(item("device-d1"));
}

TEST_F(DevicesPage, NoSeatCanBeFreedWhileTheStoreWorksAndItsFailureShowsInRed) {
    account->setAccount(devicesAccount({device("d1", "Ноутбук", "linux", false, true)}, 2));
    openWithBilling();
    load();
    ASSERT_TRUE(enabled("deviceRevoke-d1"));

    auto gate = std::make_shared<test::Gate>();
    // The answer has the same content as before, held by the gate, so the busy state is the only
    // thing that can switch the button off.
    billing.plane.route(test::FakeBillingAccount::accountPath,
                        FakeReply::json(devicesAccount({device("d1", "Ноутбук", "linux", false, true)}, 2).dump())
                            .after(gate));
    // load() is not used here: it waits until the store is idle, which cannot happen while the
    // gate is shut.
    billing.store->startLoadAccount();
    ASSERT_TRUE(test::processUntil([&] { return billing.store->busy(); }));
    QCoreApplication::processEvents();
    EXPECT_FALSE(enabled("deviceRevoke-d1"));
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return !billing.store->busy(); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(enabled("deviceRevoke-d1"));

    // A failed load keeps the list and shows the store's text at the foot.
    billing.plane.route(test::FakeBillingAccount::accountPath,
                        FakeReply::json(R"({"error":"Биллинг недоступен"})", 400));
    // load() returns for this refusal too, since the store stops being busy after an error. The
    // row of d1 comes from the last successful answer.
    load();
    EXPECT_TRUE(shown("device-d1"));
    ASSERT_TRUE(shown("devicesError"));
    EXPECT_EQ(item("devicesError")->property("text").toString(), "Биллинг недоступен");
    // Compared as RGB values, so a different internal form of the same colour does not matter.
    EXPECT_EQ(item("devicesError")->property("color").value<QColor>().rgb(), PimPalette::systemRed().rgb());
}

// sitePage() joins a bare host, with or without a port, and a page name into an https address, and
// gives an empty URL for other input.
TEST(ProfileAccountPages, AHostThatIsNoPlainHostGivesNoAddresses) {
    EXPECT_EQ(PimProfileAccountPages::sitePage("quillmere.app", "terms.html").toString(),
              "https://quillmere.app/terms.html");
    EXPECT_EQ(PimProfileAccountPages::sitePage("127.0.0.1:8443", "privacy.html").toString(),
              "https://127.0.0.1:8443/privacy.html");
    for (const char* host : {"", "quillmere.app/x", "a@quillmere.app", "quillmere.app?x=1", "quillmere.app#top"}) {
        EXPECT_TRUE(PimProfileAccountPages::sitePage(host, "terms.html").isEmpty()) << host;
    }
}

}  // namespace
}  // namespace qm
