// The community model and the photo views on the Qt thread, drawn offscreen
// by the software renderer:
//
// - a 50-post page: the whole next-page load against the fake community
//   service over pinned TLS on loopback (one TLS handshake per request), and
//   the Qt thread's part of it alone: decoding the page's JSON, leaving out
//   posts already shown, and inserting the rows into a list with a view;
// - a scroll through 500 posts whose photos (1,200 x 900 JPEGs) the photo
//   cache holds in memory: a window of 480 x 780 with a list of the photo
//   views, moved one screen at a time and drawn after each screen's photos
//   are decoded and shown. Counters: screens, ms per screen and per post;
//   beside it the decoding of one such photo for the list's width (and at
//   full size, for comparison).
//
//   build/bench/quillmere_app_bench --benchmark_filter=Community

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_remote_image_loader.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/view_engine.hpp"
#include "bench/app/bench_application.hpp"
#include "platform/store/defaults_store.hpp"
#include "tests/app/community/community_fixture.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "devservice/peers/fake_community.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

using bench::runOnQt;

std::vector<test::FakePost> numbered(int count) {
    std::vector<test::FakePost> posts;
    for (int i = 1; i <= count; ++i) {
        test::FakePost post;
        post.id = "p" + std::to_string(i);
        post.name = "Котик " + std::to_string(i);
        post.caption = "Спит на солнце, а потом смотрит в окно на птиц и думает о своём";
        posts.push_back(post);
    }
    return posts;
}

// The feed page of `posts`, as the service sends it.
std::string pageJSON(int first, int count) {
    nlohmann::ordered_json page;
    page["posts"] = nlohmann::ordered_json::array();
    for (int i = first; i < first + count; ++i) {
        page["posts"].push_back(
            {{"id", "p" + std::to_string(i)}, {"name", "Котик " + std::to_string(i)}, {"title", "Утро"},
             {"caption", "Спит на солнце, а потом смотрит в окно на птиц и думает о своём"}, {"mood", "Сони"},
             {"asset", ""}, {"createdAt", "2026-05-28T20:26:40.250Z"},
             {"author", {{"id", "u2"}, {"username", "cat_friend"}, {"displayName", "Друг котиков"},
                         {"avatar", "avatar-of-friend-01"}}},
             {"likeCount", 12}, {"liked", false}, {"commentCount", 3}, {"mine", false}});
    }
    page["next"] = "p" + std::to_string(first + count - 1);
    page["categories"] = {"Сони", "В коробке", "Наблюдатели", "Игривые", "Другие"};
    return page.dump();
}

// The model over the community data fixture, and an offscreen window with
// the feed's list of photo views.
struct Feed : test::CommunityFixture {
    Feed() : community(plane), defaults(home.path() / "defaults.json"), model(api(), defaults, mainActor.get_executor()) {
        setUpViewEngine(engine);
    }

    bool show() {
        static const QByteArray qml =
            "import QtQuick\nimport QtQuick.Window\nimport Quillmere\n"
            "Window {\n id: root\n required property PimCommunityModel community\n"
            " width: 480; height: 780; color: \"white\"\n"
            " ListView {\n  id: list; objectName: \"feed\"; anchors.fill: parent; cacheBuffer: 0\n"
            "  model: root.community.posts\n"
            "  delegate: Column {\n"
            "   required property string postID; required property string asset; required property string name\n"
            "   width: ListView.view.width; spacing: 8\n"
            "   Text { text: name; x: 16 }\n"
            "   PimRemoteImage { width: parent.width; photos: root.community.remotePhotos; postID: parent.postID;"
            " asset: parent.asset }\n"
            "  }\n }\n}\n";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/bench/Feed.qml")));
        window.reset(qobject_cast<QQuickWindow*>(
            component.createWithInitialProperties({{QStringLiteral("community"), QVariant::fromValue(&model)}})));
        if (!window) return false;
        window->show();
        return bench::turnUntil([&] { return window->isExposed(); });
    }

    QtExecutionContext mainActor;
    test::FakeCommunity community;
    DefaultsStore defaults;
    PimCommunityModel model;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

// The next page of 50 posts, from the request to the rows in the list.
void BM_CommunityLoadNextPage(benchmark::State& state) {
    bench::application();
    Feed feed;
    feed.community.addPosts(numbered(50 * 40));
    if (!runOnQt(feed.mainActor, feed.model.load(false))) return state.SkipWithError("the first page did not load");
    for (auto _ : state) {
        if (!runOnQt(feed.mainActor, feed.model.load(true))) return state.SkipWithError("a page did not load");
    }
    state.counters["posts_shown"] = feed.model.posts()->count();
}
BENCHMARK(BM_CommunityLoadNextPage)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The Qt thread's part of a page: the JSON decoded, the posts already shown
// left out, 50 rows inserted after 500 into a list shown by a view.
void BM_CommunityInsertPage(benchmark::State& state) {
    bench::application();
    Feed feed;
    if (!feed.show()) return state.SkipWithError("no window");
    const std::string first = pageJSON(1, 500);
    const std::string next = pageJSON(501, 50);
    PimPostListModel& posts = *feed.model.posts();
    for (auto _ : state) {
        state.PauseTiming();
        posts.assign(json::decodeText<PimFeedResponse>(first, PimAPI::coder()).posts);
        QCoreApplication::processEvents();
        state.ResumeTiming();

        auto page = json::decodeText<PimFeedResponse>(next, PimAPI::coder());
        std::unordered_set<std::string> shown;
        for (const auto& post : posts.items()) shown.insert(post.id);
        std::vector<CommunityPost> added;
        for (auto& post : page.posts) {
            if (!shown.contains(post.id)) added.push_back(std::move(post));
        }
        posts.append(std::move(added));
    }
    state.counters["rows"] = posts.count();
}
BENCHMARK(BM_CommunityInsertPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One photo of 1,200 x 900 decoded for a list 480 pixels wide, as the
// photo view does off the Qt thread (JPEG scaled while it is decoded).
void BM_CommunityDecodePhoto(benchmark::State& state) {
    const Bytes bytes = test::encodeImage(test::twoColourImage(1200, 900), "jpeg", 85);
    for (auto _ : state) {
        benchmark::DoNotOptimize(PimRemotePhotos::decodeNow(bytes, QSize(int(state.range(0)), 0),
                                                           PimRemotePhotos::Scaling::fit));
    }
}
BENCHMARK(BM_CommunityDecodePhoto)->Arg(480)->Arg(1200)->Unit(benchmark::kMillisecond)->UseRealTime();

// 500 posts whose photos are in the cache's memory, scrolled one screen at
// a time; each screen is drawn once its photos are shown.
void BM_CommunityScrollCachedPhotos(benchmark::State& state) {
    bench::application();
    constexpr int count = 500;
    Feed feed;
    feed.community.addPosts(numbered(count));
    feed.community.setPageSize(count);
    // A photo as the service keeps them: at most 1,600 pixels, here 1,200 x 900.
    QImage picture(1200, 900, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) line[x] = qRgb((x * 7) % 256, (y * 5) % 256, ((x + y) * 3) % 256);
    }
    const auto bytes = std::make_shared<const Bytes>(test::encodeImage(picture, "jpeg", 85));
    for (int i = 1; i <= count; ++i) {
        const std::string path = "posts/p" + std::to_string(i) + "/image";
        feed.run(feed.cache->data(feed.token, path, [bytes]() -> asio::awaitable<Bytes> { co_return *bytes; }));
    }
    if (!runOnQt(feed.mainActor, feed.model.load(false)) || feed.model.posts()->count() != count) {
        return state.SkipWithError("the feed did not load");
    }
    if (!feed.show()) return state.SkipWithError("no window");
    QQuickItem* view = nullptr;
    for (QQuickItem* child : feed.window->contentItem()->childItems()) {
        if (child->objectName() == QLatin1String("feed")) view = child;
    }
    if (!view) return state.SkipWithError("no list");
    auto* content = view->property("contentItem").value<QQuickItem*>();
    const auto shownLoaded = [&] {
        for (QQuickItem* delegate : content->childItems()) {
            for (QQuickItem* part : delegate->childItems()) {
                auto* loader = part->property("loader").value<PimRemoteImageLoader*>();
                if (loader && loader->content() != PimRemoteImageLoader::Content::Photo) return false;
            }
        }
        return true;
    };
    int screens = 0;
    double seconds = 0;
    for (auto _ : state) {
        view->setProperty("contentY", view->property("originY"));
        bench::turnUntil(shownLoaded);
        const auto start = std::chrono::steady_clock::now();
        while (true) {
            if (!bench::turnUntil(shownLoaded)) return state.SkipWithError("photos did not show");
            feed.window->grabWindow();  // one frame drawn
            ++screens;
            if (view->property("atYEnd").toBool()) break;
            view->setProperty("contentY", view->property("contentY").toReal() + view->height());
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    state.counters["screens"] = benchmark::Counter(screens, benchmark::Counter::kAvgIterations);
    state.counters["ms_per_screen"] = 1000.0 * seconds / std::max(screens, 1);
    state.counters["ms_per_post"] = 1000.0 * seconds / (count * double(state.iterations()));
}
BENCHMARK(BM_CommunityScrollCachedPhotos)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qm
