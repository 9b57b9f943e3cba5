// The update engine over a loopback HTTPS feed signed with a key made for the
// run: a user's check, the offer with its notes, the download, the updater's
// postponed relaunch, the installer and the relaunch; each refusal (a tampered
// manifest, another key, a downgrade, a wrong hash, a cut or oversize package,
// a full disk, a failed install) is shown with its text, installs nothing and
// leaves no download behind. And the engine's window, drawn and clicked.
#include "app/shell/feed_update_engine.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QQmlComponent>
#include <QQuickItem>
#include <QQuickWindow>
#include <filesystem>

#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/fake_update_feed.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::FakeUpdateFeed;

// The updater as the engine sees it: it postpones every relaunch and keeps
// the way on for the test.
class RecordingDelegate : public UpdateEngine::Delegate {
public:
    void willInstallUpdate() override { ++installs; }
    // With true the engine has to wait until the test calls pending; with false it goes on by
    // itself. The callback is stored either way, but only the test that postpones calls it.
    bool shouldPostponeRelaunch(std::function<void()> relaunch) override {
        pending = std::move(relaunch);
        return postpone;
    }
    void didAbortUpdate(const QString& error) override { aborts.push_back(error); }

    bool postpone = true;
    int installs = 0;
    std::function<void()> pending;
    std::vector<QString> aborts;
};

// The engine is declared after the runtime, the feed, the writer and the delegate it uses, so it
// is destroyed before them. The listener and the feed in turn need the control plane and the
// authority above them.
class FeedUpdateEngineTest : public ::testing::Test {
protected:
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    // The runtime works on the virtual clock, so a network timeout runs out only when a test
    // advances the time.
    Runtime runtime{2, time};
    QtExecutionContext mainActor;
    test::TestCertificate authority = [] {
        test::CertificateOptions options;
        options.commonName = "updates-ca";
        options.isCA = true;
        return test::makeSelfSigned(options);
    }();
    test::FakeControlPlane plane;
    test::FakeControlPlane::Listener& listener =
        plane.listen("127.0.0.1", test::ServerIdentity::under(authority, {"127.0.0.1"}));
    FakeUpdateFeed feed{plane, listener};
    test::TempDir dir;
    std::filesystem::path downloads = dir.path() / "cache" / "updates";
    std::shared_ptr<RecordingUpdateInstaller> installer = std::make_shared<RecordingUpdateInstaller>();
    // Empty by default, which means a plain write. The engine's hook looks it up at each write, so
    // a test may replace it before or after make().
    UpdateDownloadFolder::Writer writer;
    RecordingDelegate delegate;
    std::unique_ptr<FeedUpdateEngine> engine;
    int relaunches = 0;
    // Newer than the installed 0.1.0-1, build 1, in both version and build. The package has 200 *
    // 1024 = 204800 bytes, which the size and progress checks below rely on.
    const FakeUpdateFeed::Release release{"0.2.0-1", 2, FakeUpdateFeed::standInPackage(200 * 1024), "Быстрее подключается.\nМеньше ждать."};

    // Builds and starts the engine; window() and settleIn() dereference it and are valid only
    // afterwards. The delegate and the relaunch counter are attached before start(), so nothing
    // the engine reports is missed. What the feed serves may be set before or after this call.
    FeedUpdateEngine& make() {
        UpdateFeedSettings feedSettings;
        feedSettings.feed = *Url::parse(feed.feedUrl());
        feedSettings.publicKey = feed.keys().publicKey;
        feedSettings.anchors = TrustAnchors::certificates({authority.der});
        engine = std::make_unique<FeedUpdateEngine>(
            mainActor.get_executor(),
            FeedUpdateEngine::Settings{UpdateFeed(HttpsClient(runtime), feedSettings),
                                       {"0.1.0-1", 1},
                                       downloads,
                                       [this](int fd, const void* data, std::size_t size) {
                                           return writer ? writer(fd, data, size) : ::write(fd, data, size);
                                       },
                                       installer});
        engine->setDelegate(&delegate);
        QObject::connect(engine.get(), &UpdateEngine::relaunchRequested, [this] { ++relaunches; });
        engine->start();
        return *engine;
    }

    UpdateWindow& window() { return *engine->window(); }
    bool settle(const std::function<bool()>& condition) { return test::processUntil(condition, 10000); }
    bool settleIn(UpdateWindow::Phase phase) {
        return settle([&] { return window().phase() == phase; });
    }
    // The folder need not exist: a check that ends without a download may not have created it, so
    // missing and empty count the same.
    bool nothingDownloaded() const {
        return !std::filesystem::exists(downloads) || std::filesystem::is_empty(downloads);
    }
};

TEST_F(FeedUpdateEngineTest, ACheckOffersTheUpdateThenDownloadsInstallsAndRelaunches) {
    feed.publish(release);
    auto& updates = make();
    EXPECT_TRUE(updates.canCheckForUpdates());
    updates.checkForUpdates();
    // The phase changes within the call itself, before the event loop runs, so a second check is
    // already blocked on the next line.
    EXPECT_EQ(window().phase(), UpdateWindow::Checking);
    EXPECT_FALSE(updates.canCheckForUpdates()) << "busy while checking";
    ASSERT_TRUE(settleIn(UpdateWindow::Available));
    EXPECT_EQ(window().headline(), "Доступна новая версия");
    EXPECT_EQ(window().message(), "Квиллмир 0.2.0-1 готов к установке. Сейчас у вас версия 0.1.0-1.");
    EXPECT_EQ(window().notes(), "Быстрее подключается.\nМеньше ждать.");
    EXPECT_EQ(window().primaryButton(), "Установить");
    EXPECT_EQ(window().secondaryButton(), "Позже");
    EXPECT_TRUE(updates.canCheckForUpdates());

    window().primary();
    EXPECT_EQ(window().phase(), UpdateWindow::Downloading);
    EXPECT_EQ(window().secondaryButton(), "Отменить");
    // Checked and announced: the updater now holds the relaunch.
    ASSERT_TRUE(settle([&] { return delegate.installs == 1; }));
    EXPECT_FALSE(window().shown());
    ASSERT_TRUE(delegate.pending);
    EXPECT_TRUE(installer->installs().empty()) << "nothing goes in before the updater goes on";
    EXPECT_EQ(relaunches, 0);

    // Stands for the updater going on after its own preparations. Only this call starts the
    // installer, and the relaunch is requested once the installer has succeeded.
    delegate.pending();
    ASSERT_TRUE(settle([&] { return relaunches == 1; }));
    ASSERT_EQ(installer->installs().size(), 1u);
    EXPECT_EQ(installer->installs()[0].version, "0.2.0-1");
    // Compares the whole contents, so the installer must have received the package exactly as it
    // was published. The folder is checked below because the download has to be removed after a
    // success as well.
    EXPECT_EQ(installer->installs()[0].package, release.package);
    EXPECT_TRUE(delegate.aborts.empty());
    EXPECT_TRUE(nothingDownloaded());
}

TEST_F(FeedUpdateEngineTest, TheInstalledVersionIsUpToDate) {
    auto same = release;
    same.version = "0.1.0-1";
    same.build = 1;
    feed.publish(same);
    make().checkForUpdates();
    ASSERT_TRUE(settleIn(UpdateWindow::UpToDate));
    EXPECT_EQ(window().message(), "Квиллмир 0.1.0-1 — самая новая версия.");
    EXPECT_EQ(window().primaryButton(), "Закрыть");
    window().primary();
    EXPECT_FALSE(window().shown());
    // The offer is judged by the manifest alone: for an equal version the package is not even
    // requested.
    EXPECT_TRUE(plane.requests("/updates/quillmere_amd64.deb").empty());
}

TEST_F(FeedUpdateEngineTest, RefusalsAreShownAndInstallNothing) {
    const auto manifest = feed.manifestFor(release);
    auto tamperedEnvelope = nlohmann::json::parse(feed.envelope(manifest));
    {
        // Changes the version inside the encoded manifest but keeps the old signature. Both
        // version strings have 7 characters, so the manifest stays well formed and only the
        // signature can give the change away.
        auto bytes = toString(*base64::decode(tamperedEnvelope["manifest"].get<std::string>()));
        bytes.replace(bytes.find("0.2.0-1"), 7, "0.9.0-1");
        tamperedEnvelope["manifest"] = base64::encode(std::string_view(bytes));
    }
    // A second feed on the same listener, used only for its own signing key. Its envelope holds
    // the same manifest as the good one and is served through the first feed.
    FakeUpdateFeed otherKey(plane, listener);
    auto downgrade = release;
    // The build stays at 2, above the installed 1, so the refusal has to come from the version:
    // 0.0.9-1 is below 0.1.0-1.
    downgrade.version = "0.0.9-1";
    std::string wrongHash = release.package;
    // Flips one bit and keeps the length, so the size is right and only the hash differs.
    wrongHash[77] ^= 1;
    // atCheck tells where the refusal belongs: manifest faults show up before an offer is made,
    // package faults only after the user has chosen to install. The cut package has 1000 of the
    // 204800 bytes and the oversize one twice as many as announced. Each has a text of its own,
    // distinct from the one for a wrong hash.
    const struct {
        const char* name;
        FakeReply feedReply;
        FakeReply packageReply;
        std::string_view text;
        bool atCheck;
    } cases[] = {
        {"a tampered manifest", FakeReply::json(tamperedEnvelope.dump()), FakeUpdateFeed::packageReply(release.package),
         update::signatureText, true},
        {"another key's signature", FakeReply::json(otherKey.envelope(manifest)),
         FakeUpdateFeed::packageReply(release.package), update::signatureText, true},
        {"a downgrade", FakeReply::json(feed.envelope(feed.manifestFor(downgrade))),
         FakeUpdateFeed::packageReply(downgrade.package), update::notNewerText, true},
        {"a wrong hash", FakeReply::json(feed.envelope(manifest)), FakeUpdateFeed::packageReply(wrongHash),
         update::digestText, false},
        {"a truncated package", FakeReply::json(feed.envelope(manifest)),
         FakeUpdateFeed::packageReply(release.package.substr(0, 1000)), update::truncatedText, false},
        {"an oversize package", FakeReply::json(feed.envelope(manifest)),
         FakeUpdateFeed::packageReply(release.package + release.package), update::tooLargeText, false},
    };
    // One engine goes through the whole table, so each refusal must also leave it able to check
    // again, with its window closed and its folder empty. Otherwise the next case fails.
    auto& updates = make();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        feed.serve(c.feedReply, c.packageReply);
        updates.checkForUpdates();
        if (!c.atCheck) {
            ASSERT_TRUE(settleIn(UpdateWindow::Available));
            window().primary();
        }
        ASSERT_TRUE(settleIn(UpdateWindow::Failed));
        EXPECT_EQ(window().headline(), c.atCheck ? "Не удалось проверить обновления" : "Обновление не установлено");
        EXPECT_EQ(window().message().toStdString(), c.text);
        EXPECT_TRUE(updates.canCheckForUpdates());
        window().primary();
        EXPECT_FALSE(window().shown());
        EXPECT_EQ(delegate.installs, 0);
        EXPECT_TRUE(installer->installs().empty());
        EXPECT_TRUE(nothingDownloaded());
    }
}

TEST_F(FeedUpdateEngineTest, AFullDiskLeavesNoPartialPackage) {
    feed.publish(release);
    // Counted atomically because the writes may happen on a thread of the runtime. The writer
    // refers to this local, so the download has to be over before the test returns; waiting for
    // the Failed phase ensures that.
    std::atomic<std::size_t> written = 0;
    writer = [&](int fd, const void* data, std::size_t size) -> ssize_t {
        // Refuses the first block that would pass 65536 bytes, well short of the 204800 of the
        // package. Like the real call, it sets errno and returns -1, from which the engine derives
        // its text.
        if (written + size > 64 * 1024) {
            errno = ENOSPC;
            return -1;
        }
        written += size;
        return ::write(fd, data, size);
    };
    auto& updates = make();
    updates.checkForUpdates();
    ASSERT_TRUE(settleIn(UpdateWindow::Available));
    window().primary();
    ASSERT_TRUE(settleIn(UpdateWindow::Failed));
    EXPECT_EQ(window().message().toStdString(), update::diskFullText);
    // Shows that part of the package did reach the disk, so the empty folder below means that it
    // was removed and not that it was never written.
    EXPECT_GT(written.load(), 0u);
    EXPECT_TRUE(nothingDownloaded());
    EXPECT_EQ(delegate.installs, 0);
}

TEST_F(FeedUpdateEngineTest, AFailedInstallGivesTheUpdateUp) {
    feed.publish(release);
    delegate.postpone = false;  // the updater lets it go on at once
    installer->failWith(QStringLiteral("Для установки обновления нужен пароль администратора."));
    auto& updates = make();
    updates.checkForUpdates();
    ASSERT_TRUE(settleIn(UpdateWindow::Available));
    window().primary();
    ASSERT_TRUE(settleIn(UpdateWindow::Failed));
    EXPECT_EQ(window().headline(), "Обновление не установлено");
    EXPECT_EQ(window().message(), "Для установки обновления нужен пароль администратора.");
    // The updater must hear of the failure exactly once and with the text the window shows,
    // because it has already been told of the installation and has to drop that state.
    ASSERT_EQ(delegate.aborts.size(), 1u);
    EXPECT_EQ(delegate.aborts[0], window().message());
    EXPECT_EQ(relaunches, 0);
    EXPECT_TRUE(updates.canCheckForUpdates());
    EXPECT_TRUE(nothingDownloaded());
}

TEST_F(FeedUpdateEngineTest, ACancelledDownloadEndsQuietly) {
    feed.serve(FakeReply::json(feed.envelope(feed.manifestFor(release))),
               FakeReply::stallInBody(release.package, release.package.size() / 3));
    auto& updates = make();
    updates.checkForUpdates();
    ASSERT_TRUE(settleIn(UpdateWindow::Available));
    window().primary();
    // The server stops after a third of the package, about 0.33, so progress passes 0.2 but the
    // download cannot finish before it is cancelled. The total reads 0,2 because 204800 bytes are
    // 0.195 of a megabyte of 1024 * 1024 bytes.
    ASSERT_TRUE(settle([&] { return window().progress() > 0.2; }));
    EXPECT_TRUE(window().progressText().endsWith(" из 0,2 МБ")) << window().progressText().toStdString();
    window().secondary();  // "Отменить"
    // Cancelling takes effect asynchronously; the folder is checked only once the engine is free
    // again.
    ASSERT_TRUE(settle([&] { return updates.canCheckForUpdates(); }));
    EXPECT_FALSE(window().shown());
    EXPECT_TRUE(nothingDownloaded());
    EXPECT_EQ(delegate.installs, 0);
}

TEST_F(FeedUpdateEngineTest, ASlowFeedEndsByItsTimeOut) {
    feed.serveFeed(FakeReply::stall());
    auto& updates = make();
    updates.checkForUpdates();
    // Time may move only after the request has reached the server. Advanced earlier, it could pass
    // before the timeout was armed, and as nothing moves it again the check would hang.
    ASSERT_TRUE(settle([&] { return !plane.requests("/updates/feed.json").empty(); }));
    time->advance(UpdateFeedSettings{}.feedIdleTimeout + 0.1);
    ASSERT_TRUE(settleIn(UpdateWindow::Failed));
    EXPECT_EQ(window().message().toStdString(), update::timedOutText);
}

TEST(UpdateWindowView, ShowsEachPhaseAndTakesItsButtons) {
    test::ViewFixture fixture;
    // Declared before the view that is bound to it, so the view is destroyed first.
    UpdateWindow presenter;
    int installs = 0;
    int cancels = 0;
    presenter.setActions({[&] { ++installs; }, [&] { ++cancels; }});
    QQmlComponent component(&fixture.engine());
    component.setData("import Quillmere\nUpdateWindowView {}", QUrl());
    std::unique_ptr<QObject> made(
        component.createWithInitialProperties({{"presenter", QVariant::fromValue(&presenter)}}));
    auto* view = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_TRUE(view) << component.errorString().toStdString();
    EXPECT_FALSE(view->isVisible());

    presenter.showAvailable("0.2.0-1", "0.1.0-1", "Быстрее подключается.");
    // The texts are collected from the items on screen, so the window has to be exposed before
    // they are read.
    ASSERT_TRUE(test::processUntil([&] { return view->isExposed(); }));
    const QStringList texts = test::visibleTexts(view->contentItem());
    for (const char* expected : {"Доступна новая версия", "Что нового", "Быстрее подключается.", "Установить", "Позже"}) {
        EXPECT_TRUE(texts.contains(QString::fromUtf8(expected))) << expected << texts.join('|').toStdString();
    }
    // Emits the button's signal directly, without a mouse position. A failed assertion in here
    // leaves only the lambda; the test itself goes on.
    auto click = [&](const char* name) {
        auto* button = test::findItem(view->contentItem(), QString::fromUtf8(name));
        ASSERT_TRUE(button && button->isVisible()) << name;
        QMetaObject::invokeMethod(button, "clicked");
    };
    click("updatePrimary");
    EXPECT_EQ(installs, 1);

    presenter.showDownloading(5 * 1024 * 1024, 20 * 1024 * 1024);
    // The condition is never true, so this simply runs the event loop for a short while to let the
    // view follow the presenter. The result is ignored on purpose.
    test::processUntil([] { return false; }, 30);
    EXPECT_TRUE(test::visibleTexts(view->contentItem()).contains("5,0 из 20,0 МБ"));
    EXPECT_FALSE(test::findItem(view->contentItem(), "updatePrimary")->isVisible());
    click("updateSecondary");
    EXPECT_EQ(cancels, 1);

    presenter.showFailure("Не хватает места на диске, чтобы загрузить обновление.", false);
    test::processUntil([] { return false; }, 30);
    EXPECT_TRUE(test::visibleTexts(view->contentItem()).contains("Обновление не установлено"));
    // In the failed phase the same button closes the window. The presenter changes at once, while
    // the view follows through the event loop, hence the wait below.
    click("updatePrimary");
    EXPECT_FALSE(presenter.shown());
    ASSERT_TRUE(test::processUntil([&] { return !view->isVisible(); }));
}

}  // namespace
}  // namespace qm
