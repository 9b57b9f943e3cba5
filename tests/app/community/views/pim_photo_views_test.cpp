// The photo of a post and the avatar: their loaders (what is requested, the
// ratio, the retry, the id check, the letter) against the fake community
// service, and the QML views drawn offscreen, a long scrolled list among them.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTest>

#include "app/community/views/pim_avatar_loader.hpp"
#include "app/community/views/pim_remote_image_loader.hpp"
#include "app/shell/view_engine.hpp"
#include "platform/core/osta_error.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/app/community/views/community_model_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::Gate;

// Copies by length, so zero bytes inside an encoded picture are kept. The fake service takes its
// bodies as strings.
std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The fixture with a photo source whose resources hold a picture "cat-sun"
// of 1200 x 800 among the post pictures, and a QML engine set up like the app's.
class PhotoViews : public ::testing::Test, public test::CommunityModelFixture {
public:
    // The picture is written to disk before the source is built on that resources folder, and the
    // engine is set up here so that show() can compile the app's QML types.
    PhotoViews() {
        const auto assets = home.path() / "resources" / PimRemotePhotos::assetFolder;
        std::filesystem::create_directories(assets);
        test::twoColourImage(1200, 800).save(QString::fromStdString((assets / "cat-sun.png").string()));
        source = std::make_unique<PimRemotePhotos>(
            apiWith([&](PimServices& s) { s.resources = home.path() / "resources"; }), mainActor.get_executor());
        setUpViewEngine(engine);
    }

    // A loader of `id`'s photo, decoded for a box `width` device pixels wide.
    std::unique_ptr<PimRemoteImageLoader> remote(const QString& id, const QString& asset = {}, int width = 300) {
        // Sets everything a load needs but does not start it; the test does that, usually through
        // ended(). A height of 0 leaves the width alone to set the decoded size, so 300 for a 1200
        // × 800 photo gives 300 × 200.
        auto loader = std::make_unique<PimRemoteImageLoader>();
        loader->setPhotos(source.get());
        loader->setPostID(id);
        loader->setAsset(asset);
        loader->setTargetSize(QSize(width, 0));
        return loader;
    }
    // Starts the loader and reports whether the load ended within ten seconds. The spy is attached
    // before start() because a load that needs no download can end inside that call, and waiting
    // afterwards would miss its signal; hence the count is checked first. It fits both loaders, as
    // each has start() and loadEnded.
    template <class Loader>
    bool ended(Loader& loader) {
        QSignalSpy ends(&loader, &Loader::loadEnded);
        loader.start();
        return ends.count() > 0 || ends.wait(10000);
    }

    // `item` (QML after the imports) in a white window `root` whose `photos`
    // is the source and `community` the model.
    QQuickItem* show(const QByteArray& item, int width, int height) {
        // The item is placed inside a Window whose id is root, so its text can use root.photos and
        // root.community. Both are required properties, which QML wants at creation, so they are
        // passed as initial properties and not set afterwards.
        const QByteArray qml = "import QtQuick\nimport QtQuick.Window\nimport Quillmere\nWindow {\nid: root\n"
                               "required property PimRemotePhotos photos\n"
                               "required property PimCommunityModel community\ncolor: \"white\"; width: " +
                               QByteArray::number(width) + "; height: " + QByteArray::number(height) + "\n" + item +
                               "\n}\n";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/test/PhotoView.qml")));
        std::unique_ptr<QObject> object(component.createWithInitialProperties(
            {{QStringLiteral("photos"), QVariant::fromValue(source.get())},
             {QStringLiteral("community"), QVariant::fromValue(&model)}}));
        // A QML error gives no object; the component's message is recorded as a test failure, and
        // the caller gets null.
        if (!object) {
            ADD_FAILURE() << component.errorString().toStdString();
            return nullptr;
        }
        // The fixture takes ownership of the window, replacing one from an earlier call. The
        // returned item belongs to that window and must not be used after it.
        window.reset(qobject_cast<QQuickWindow*>(object.release()));
        window->show();
        test::processUntil([&] { return window->isExposed(); });
        const auto children = window->contentItem()->childItems();
        return children.isEmpty() ? nullptr : children.first();
    }
    QQuickItem* named(const char* name) { return test::findItem(window->contentItem(), QString::fromLatin1(name)); }
    // Grabs the whole window anew on each call and reads one point, given in the item's own
    // coordinates. The scene point is used directly as a picture position, which holds when one
    // scene unit is one pixel.
    QColor pixel(QQuickItem* item, QPointF at) {
        const QImage picture = window->grabWindow();
        return picture.pixelColor(item->mapToScene(at).toPoint());
    }

    // Members are destroyed in reverse order: the window goes first, then the engine its QML
    // objects run in, and last the photo source they read from. Reordering these would leave the
    // views with dead pointers during teardown.
    std::unique_ptr<PimRemotePhotos> source;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

// Allows a difference of up to 39 in each channel, because JPEG compression shifts colours
// slightly.
bool near(QColor a, QColor b) {
    return std::abs(a.red() - b.red()) < 40 && std::abs(a.green() - b.green()) < 40 &&
           std::abs(a.blue() - b.blue()) < 40;
}

// --- The photo of a post ---

TEST_F(PhotoViews, APostWithAResourcePictureShowsItAtItsRatioWithoutARequest) {
    auto loader = remote("p1", "cat-sun");
    ASSERT_TRUE(ended(*loader));
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Asset);
    // The ratio is width over height, 1200 / 800 = 1.5.
    EXPECT_DOUBLE_EQ(loader->ratio(), 1.5);
    EXPECT_TRUE(loader->assetSource().isLocalFile());
    // A resource picture is handed over as a local file address, so the loader holds no decoded
    // image for it.
    EXPECT_TRUE(loader->image().isNull());
    EXPECT_EQ(plane.requests().size(), 0u);
}

TEST_F(PhotoViews, AnAssetNameThatIsNoPlainFileNameFindsNothing) {
    // Slashes, a leading dot and a space each rule a name out. The content still stays Asset, with
    // an empty source and a square ratio, so a bad name neither falls back to downloading the
    // post's photo nor offers a retry.
    for (const char* name : {"../resources/CommunityAssets/cat-sun", "cat-sun/..", ".hidden", "cat sun"}) {
        auto loader = remote("p1", name);
        ASSERT_TRUE(ended(*loader));
        EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Asset) << name;
        EXPECT_TRUE(loader->assetSource().isEmpty()) << name;
        EXPECT_DOUBLE_EQ(loader->ratio(), 1.0) << name;
    }
    EXPECT_EQ(plane.requests().size(), 0u);
}

TEST_F(PhotoViews, APhotoLoadsOnceAtItsRatioDecodedForItsBox) {
    community.putPhoto("posts/p1/image", text(test::jpegOf(1200, 800)));
    auto loader = remote("p1", {}, 300);
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Progress);
    ASSERT_TRUE(ended(*loader));
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Photo);
    EXPECT_DOUBLE_EQ(loader->ratio(), 1.5);
    EXPECT_EQ(loader->image().size(), QSize(300, 200));

    // Another view of the same photo gets it from the cache.
    auto again = remote("p1", {}, 2000);
    // This box is wider than the photo, so the result is the full 1200 × 800. That also shows the
    // cache keeps more than the 300-wide picture decoded for the first view.
    ASSERT_TRUE(ended(*again));
    EXPECT_EQ(again->image().size(), QSize(1200, 800));  // never enlarged
    EXPECT_EQ(requestsTo("posts/p1/image"), 1u);
    const auto request = plane.requests(std::string(test::FakeCommunity::base) + "posts/p1/image").at(0);
    EXPECT_FALSE(request.header("Cache-Control"));
    EXPECT_EQ(request.header("Authorization"), "Bearer device-token");
}

// A larger box leads to a new decode only when it matters. 320 is about 7% over 300 and is
// ignored; 900 gives 900 × 600; 2400 gives the photo's full 1200 × 800; and 3000 changes nothing,
// as no more detail exists.
TEST_F(PhotoViews, AViewThatGrowsPastItsDecodedPhotoGetsItDecodedAgainFromTheCache) {
    community.putPhoto("posts/p1/image", text(test::jpegOf(1200, 800)));
    auto loader = remote("p1", {}, 300);
    ASSERT_TRUE(ended(*loader));
    ASSERT_EQ(loader->image().size(), QSize(300, 200));

    QSignalSpy images(loader.get(), &PimRemoteImageLoader::imageChanged);
    loader->setTargetSize(QSize(320, 0));  // within a tenth: kept
    loader->setTargetSize(QSize(900, 0));
    ASSERT_TRUE(images.wait(10000));
    EXPECT_EQ(loader->image().size(), QSize(900, 600));
    loader->setTargetSize(QSize(2400, 0));
    ASSERT_TRUE(images.wait(10000));
    EXPECT_EQ(loader->image().size(), QSize(1200, 800));  // the photo's own size at most
    loader->setTargetSize(QSize(3000, 0));
    // Nothing is expected here, so the wait must run out. The total of two changes then stands for
    // the 900 and 2400 steps alone, and would also expose one from the 320 step.
    EXPECT_FALSE(images.wait(300));
    EXPECT_EQ(images.count(), 2);
    EXPECT_EQ(requestsTo("posts/p1/image"), 1u);
}

TEST_F(PhotoViews, AFailedPhotoOffersTheRetryWhichLoadsAgain) {
    auto loader = remote("p1");
    ASSERT_TRUE(ended(*loader));  // no such photo: 404
    EXPECT_TRUE(loader->failed());
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Retry);
    EXPECT_EQ(loader->retryText(), "Повторить загрузку фото");

    community.putPhoto("posts/p1/image", text(test::jpegOf(400, 400)));
    // Both spies are attached before the retry so that its first change, from the button back to
    // progress, is counted.
    QSignalSpy ends(loader.get(), &PimRemoteImageLoader::loadEnded);
    QSignalSpy contents(loader.get(), &PimRemoteImageLoader::contentChanged);
    loader->retryLoad();
    EXPECT_EQ(loader->retry(), 1);
    ASSERT_TRUE(ends.wait(10000));
    // The retry showed the progress indicator, then the photo.
    EXPECT_EQ(contents.count(), 2);
    EXPECT_FALSE(loader->failed());
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Photo);
    // One request failed and one succeeded: a failure is not kept in the cache, or the retry could
    // never reach the service.
    EXPECT_EQ(requestsTo("posts/p1/image"), 2u);
}

TEST_F(PhotoViews, WithoutAStoredAccessThePhotoFailsAndCanBeRetried) {
    // The credentials call throws in this source, so a load fails before a request is made. The
    // loader is declared after the source and therefore destroyed before it.
    PimRemotePhotos signedOut(apiWith([](PimServices& s) {
                                 s.credentials = []() -> PimCredentials {
                                     throw OstaError::message("Войдите в аккаунт, чтобы смотреть и публиковать котиков");
                                 };
                             }),
                             mainActor.get_executor());
    PimRemoteImageLoader loader;
    loader.setPhotos(&signedOut);
    loader.setPostID("p1");
    ASSERT_TRUE(ended(loader));
    EXPECT_TRUE(loader.failed());
    // The retry fails for the same reason, and it must still end with a signal so the view does
    // not stay on its progress indicator.
    QSignalSpy ends(&loader, &PimRemoteImageLoader::loadEnded);
    loader.retryLoad();
    ASSERT_TRUE(ends.wait(10000));
    EXPECT_TRUE(loader.failed());
    EXPECT_EQ(plane.requests().size(), 0u);
}

TEST_F(PhotoViews, ACancelledDownloadChangesNothing) {
    // The gate holds the reply back, which leaves the download running for as long as the test
    // needs.
    auto gate = std::make_shared<Gate>();
    plane.route(std::string(test::FakeCommunity::base) + "posts/p1/image",
                FakeReply::json(text(test::jpegOf(40, 40))).after(gate));
    auto loader = remote("p1");
    QSignalSpy ends(loader.get(), &PimRemoteImageLoader::loadEnded);
    QSignalSpy failed(loader.get(), &PimRemoteImageLoader::failedChanged);
    loader->start();
    // Cancelling only after the request has gone out makes this a cancelled download and not a
    // load that never began.
    ASSERT_TRUE(test::processUntil([&] { return requestsTo("posts/p1/image") == 1; }));
    loader->task().cancel();
    gate->open();
    // The counts below mean something only once the task has finished; checked earlier, they could
    // be zero merely because nothing had happened yet.
    ASSERT_TRUE(test::processUntil([&] { return loader->task().finished(); }));
    EXPECT_EQ(ends.count(), 0);
    EXPECT_EQ(failed.count(), 0);
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Progress);
}

TEST_F(PhotoViews, AnotherPostStartsFromTheInitialState) {
    community.putPhoto("posts/p1/image", text(test::jpegOf(1200, 800)));
    auto loader = remote("p1");
    ASSERT_TRUE(ended(*loader));
    // The loader has been started once, so changing the post is enough to begin a new load. The
    // picture and ratio are reset inside the setter, before the answer comes, so the old photo is
    // never shown for the new post.
    QSignalSpy ends(loader.get(), &PimRemoteImageLoader::loadEnded);
    loader->setPostID("p2");  // no photo
    EXPECT_TRUE(loader->image().isNull());
    EXPECT_DOUBLE_EQ(loader->ratio(), 1.0);
    ASSERT_TRUE(ends.wait(10000));
    EXPECT_EQ(loader->content(), PimRemoteImageLoader::Content::Retry);
}

// --- The avatar ---

TEST_F(PhotoViews, OnlyAvatarIdsOfTheRightShapeAreRequested) {
    struct Case {
        std::string id;
        bool requested;
    };
    // An id needs 16 to 64 characters from Latin letters, digits, underscore and hyphen. The
    // lengths 15 and 65 fall just outside, while 16 and 4 + 60 = 64 sit on the limits. The ids
    // with a dot and with Cyrillic letters have a fitting length, so only their characters rule
    // them out.
    const std::vector<Case> cases{
        {std::string(15, 'a'), false},
        {std::string(65, 'a'), false},
        {"abcdefghijklmno.q", false},
        {"абвгдеёжзийклмнопр", false},
        {"", false},
        {std::string(16, 'b'), true},
        {"A1_-" + std::string(60, 'z'), true},
    };
    for (const auto& c : cases) {
        if (c.requested) community.putPhoto("avatars/" + c.id, text(test::jpegOf(100, 100)));
        PimAvatarLoader loader;
        loader.setPhotos(source.get());
        loader.setAvatar(QString::fromStdString(c.id));
        loader.setTargetSize(QSize(36, 36));
        // A refused id still ends its load, with no picture and without a request.
        ASSERT_TRUE(ended(loader));
        EXPECT_EQ(loader.hasImage(), c.requested) << c.id;
        EXPECT_EQ(PimAvatarLoader::isAvatarID(c.id), c.requested) << c.id;
        if (c.requested) {
            EXPECT_EQ(loader.image().size(), QSize(36, 36));
            EXPECT_EQ(requestsTo("avatars/" + c.id), 1u);
        }
    }
    // Counts over the whole request log, so a refused id asked for under some altered path would
    // be noticed too. The two expected are the 16- and 64-character ids.
    std::size_t avatarRequests = 0;
    for (const auto& request : plane.requests()) avatarRequests += request.path().find("/avatars/") != std::string::npos;
    EXPECT_EQ(avatarRequests, 2u);
}

TEST_F(PhotoViews, TheAvatarShowsTheFirstLetterUpperCasedOrK) {
    struct Case {
        QString name;
        QString initial;
    };
    // The first letter is a whole visible character: the thumbs-up with its skin tone is two code
    // points but stays together. An empty name gives the Cyrillic К, and a leading space is not
    // trimmed.
    const std::vector<Case> cases{
        {"", "К"}, {"мурка", "М"}, {"Barsik", "B"}, {"ёжик", "Ё"}, {"é", "É"}, {"👍🏽 кот", "👍🏽"}, {" кот", " "},
    };
    for (const auto& c : cases) EXPECT_EQ(PimAvatarLoader::initialOf(c.name), c.initial) << c.name.toStdString();
    PimAvatarLoader loader;
    loader.setName("мурка");
    EXPECT_EQ(loader.initial(), "М");
    EXPECT_EQ(loader.accessibleName(), "Аватар мурка");
}

TEST_F(PhotoViews, ANewAvatarIdClearsThePictureAndAFailureKeepsTheLetter) {
    // Both ids here have a valid shape, at 17 and 18 characters, so the second one is really
    // requested and fails by its answer.
    const std::string first = "first_avatar_0001";
    community.putPhoto("avatars/" + first, text(test::jpegOf(64, 64)));
    PimAvatarLoader loader;
    loader.setPhotos(source.get());
    loader.setAvatar(QString::fromStdString(first));
    ASSERT_TRUE(ended(loader));
    ASSERT_TRUE(loader.hasImage());

    QSignalSpy ends(&loader, &PimAvatarLoader::loadEnded);
    loader.setAvatar("second_avatar_0002");  // answered 404
    // The old picture goes at once, before the answer, so one person's face never stands beside
    // another's name.
    EXPECT_FALSE(loader.hasImage());
    ASSERT_TRUE(ends.wait(10000));
    EXPECT_FALSE(loader.hasImage());
}

// --- The views ---

TEST_F(PhotoViews, TheRemoteImageDrawsThePhotoAtItsRatioOnASageGround) {
    // Holding the reply keeps the view in its loading state long enough to be measured and
    // grabbed.
    auto gate = std::make_shared<Gate>();
    plane.route(std::string(test::FakeCommunity::base) + "posts/p1/image",
                FakeReply::json(text(test::jpegOf(600, 400))).after(gate));
    QQuickItem* view = show("PimRemoteImage { width: 300; photos: root.photos; postID: \"p1\"; asset: \"\" }", 320, 400);
    ASSERT_TRUE(view);
    QQuickItem* frame = named("remoteImageFrame");
    ASSERT_TRUE(frame);
    // Loading: a square sage frame with the progress indicator.
    EXPECT_EQ(frame->height(), 300);
    EXPECT_TRUE(named("remoteImageProgress")->isVisible());
    EXPECT_TRUE(near(pixel(frame, {5, 5}), QColor::fromRgbF(0.86, 0.89, 0.82)));

    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return named("remoteImagePhoto")->isVisible(); }));
    // At a width of 300 a 600 × 400 photo is 300 / 1.5 = 200 high, so the square frame shrinks
    // once the ratio is known.
    EXPECT_EQ(view->height(), 200);
    EXPECT_EQ(frame->height(), 200);
    EXPECT_FALSE(named("remoteImageProgress")->isVisible());
    // The two points lie on either side of the middle at 150, well clear of the edge between the
    // colours, and show that the photo is neither mirrored nor cropped to one half.
    EXPECT_TRUE(near(pixel(frame, {60, 100}), Qt::red));
    EXPECT_TRUE(near(pixel(frame, {240, 100}), Qt::blue));
}

TEST_F(PhotoViews, TheRetryButtonOfTheRemoteImageLoadsAgain) {
    show("PimRemoteImage { width: 300; photos: root.photos; postID: \"p1\"; asset: \"\" }", 320, 400);
    ASSERT_TRUE(test::processUntil([&] { return named("remoteImageRetry")->isVisible(); }));
    QQuickItem* retry = named("remoteImageRetry");
    EXPECT_EQ(test::visibleTexts(retry), QStringList{"Повторить загрузку фото"});

    // The photo is added only after the button has appeared, so the first request fails and the
    // second, made by the click, succeeds.
    community.putPhoto("posts/p1/image", text(test::jpegOf(300, 300)));
    QTest::mouseClick(window.get(), Qt::LeftButton, {}, retry->mapToScene({retry->width() / 2, retry->height() / 2}).toPoint());
    ASSERT_TRUE(test::processUntil([&] { return named("remoteImagePhoto")->isVisible(); }));
    EXPECT_EQ(requestsTo("posts/p1/image"), 2u);
}

TEST_F(PhotoViews, TheAvatarViewShowsTheLetterThenTheRoundPicture) {
    const std::string id = "avatar_of_murka_1";
    auto gate = std::make_shared<Gate>();
    QImage red(64, 64, QImage::Format_RGB32);
    red.fill(Qt::red);
    plane.route(std::string(test::FakeCommunity::base) + "avatars/" + id,
                FakeReply::json(text(test::encodeImage(red, "jpeg"))).after(gate));
    QQuickItem* view = show("PimAvatarView { x: 10; y: 10; size: 58; photos: root.photos; avatar: \"" +
                                QByteArray::fromStdString(id) + "\"; name: \"мурка\" }",
                            80, 80);
    ASSERT_TRUE(view);
    EXPECT_EQ(view->width(), 58);
    EXPECT_EQ(test::visibleTexts(view), QStringList{"М"});
    // This point is 21 from the centre at (29, 29), inside the circle's radius of 29, so it shows
    // the ground behind the letter.
    EXPECT_TRUE(near(pixel(view, {8, 29}), QColor::fromRgbF(0.86, 0.89, 0.82)));

    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return named("avatarPhoto")->isVisible(); }));
    EXPECT_TRUE(test::visibleTexts(view).isEmpty());
    // The corner point checked next is about 38 from the centre, beyond the radius of 29, so the
    // window's white must show there even though the photo itself is a filled square.
    EXPECT_TRUE(near(pixel(view, {29, 29}), Qt::red));
    EXPECT_TRUE(near(pixel(view, {2, 2}), Qt::white));  // outside the circle
}

// A long feed scrolled from top to bottom asks each photo once, and again
// from bottom to top asks nothing more.
TEST_F(PhotoViews, AListScrolledThroughTwoHundredPostsAsksEachPhotoOnce) {
    constexpr int count = 200;
    community.addPosts(test::numberedPosts(count));
    // With a page as long as the feed, a single load brings all 200 posts, and scrolling causes no
    // page requests that would disturb the counts.
    community.setPageSize(count);
    const std::string photo = text(test::jpegOf(400, 300));
    for (int i = 1; i <= count; ++i) community.putPhoto("posts/p" + std::to_string(i) + "/image", photo);
    await(model.load(false));
    ASSERT_EQ(model.posts()->count(), count);

    // With no cache buffer, delegates that leave the view are dropped and made again on return.
    // Each return therefore needs its photo anew, which is what puts the photo cache to the test.
    QQuickItem* list = show(
        "ListView {\n"
        "  objectName: \"feed\"; anchors.fill: parent; cacheBuffer: 0\n"
        "  model: root.community.posts\n"
        "  delegate: PimRemoteImage { width: ListView.view.width; photos: root.photos }\n"
        "}",
        300, 450);
    ASSERT_TRUE(list);
    auto* content = list->property("contentItem").value<QQuickItem*>();
    // Every delegate there is now shows its photo.
    const auto shownLoaded = [&] {
        for (QQuickItem* delegate : content->childItems()) {
            // The content item can also hold children that are not photo delegates; they have no
            // loader and are passed over.
            auto* loader = delegate->property("loader").value<PimRemoteImageLoader*>();
            if (loader && loader->content() != PimRemoteImageLoader::Content::Photo) return false;
        }
        return true;
    };
    // Moves one screen at a time until the list reports its edge, and returns the number of moves.
    // Photos are awaited before the edge is read, because a delegate is 300 high while loading and
    // 225 once its 400 × 300 photo is there, so positions shift as photos arrive.
    const auto scrollThrough = [&](bool down) {
        int steps = 0;
        while (true) {
            EXPECT_TRUE(test::processUntil(shownLoaded, 20000)) << "contentY " << list->property("contentY").toReal();
            if (list->property(down ? "atYEnd" : "atYBeginning").toBool()) break;
            const qreal y = list->property("contentY").toReal();
            list->setProperty("contentY", down ? y + list->height() : y - list->height());
            ++steps;
        }
        return steps;
    };

    // Fully loaded, the list is 200 × 225 = 45000 high, about a hundred screens of 450. More than
    // 50 moves proves that the list was really scrolled and did not stop at a wrong edge.
    EXPECT_GT(scrollThrough(true), 50);
    for (int i = 1; i <= count; ++i) {
        EXPECT_EQ(requestsTo("posts/p" + std::to_string(i) + "/image"), 1u) << i;
    }
    // Taken after the way down, so any request made on the way back, for a photo or anything else,
    // would break the equality below.
    const std::size_t downloads = plane.requests().size();
    scrollThrough(false);
    EXPECT_EQ(plane.requests().size(), downloads);
}

}  // namespace
}  // namespace qm
