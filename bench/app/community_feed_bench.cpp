// The community feed screen (PimCommunityView with its post cards) scrolled
// through 500 posts, drawn offscreen by the software renderer in a window of
// 480 x 780. The posts' photos (1,200 x 900 JPEGs) and the author's avatar
// are in the photo cache's memory; the list moves 40 pixels a frame, as a
// flick does, and each frame is drawn. Counters: frames, the frame time's
// median, 95th and 99th percentile and worst (ms), frames over 50 ms, and
// the photo decodes per post (a card scrolled back into view decodes again;
// one decode per post is the floor).
//
//   build/bench/quillmere_app_bench --benchmark_filter=CommunityFeed

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "app/community/views/pim_community_model.hpp"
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
using bench::turnUntil;

// Sorts its own copy, so the caller's frame times keep their order, and picks the value at index p
// times the size, rounded down. With 200 values, p = 0.5 gives index 100, the 101st smallest; p =
// 1 gives 200, which the clamp lowers to 199, the largest.
double percentile(std::vector<double> values, double p) {
    // No frames gives 0; past this point size() - 1 can't wrap around.
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    const auto index = std::size_t(std::min<double>(values.size() - 1, p * double(values.size())));
    return values[index];
}

// The feed's model over the community fixture, together with the engine and window that display
// it. Nothing is loaded or shown on construction: the benchmark fills the cache and loads the
// model first, then calls show().
struct FeedScreen : test::CommunityFixture {
    FeedScreen() : community(plane), defaults(home.path() / "defaults.json"), model(api(), defaults, mainActor.get_executor()) {
        setUpViewEngine(engine);
    }

    bool show() {
        // Set before the component is created, because the QML binds its model to this name. The
        // engine doesn't take ownership of the model.
        engine.rootContext()->setContextProperty(QStringLiteral("community"), &model);
        static const QByteArray qml =
            "import QtQuick\nimport QtQuick.Window\nimport Quillmere\n"
            "Window {\n width: 480; height: 780\n"
            " PimCommunityView { anchors.fill: parent; model: community; loads: false }\n}\n";
        QQmlComponent component(&engine);
        component.setData(qml, QUrl(QStringLiteral("qrc:/bench/FeedScreen.qml")));
        // Null when the QML can't be created or its root isn't a window; show() then returns
        // false.
        window.reset(qobject_cast<QQuickWindow*>(component.create()));
        if (!window) return false;
        window->show();
        return turnUntil([&] { return window->isExposed(); });
    }

    // The order of these members matters: the model is built from the executor and the defaults,
    // so both come before it, and destruction runs backwards, taking down the window first, then
    // the engine, then the model they refer to.
    QtExecutionContext mainActor;
    test::FakeCommunity community;
    DefaultsStore defaults;
    PimCommunityModel model;
    QQmlEngine engine;
    std::unique_ptr<QQuickWindow> window;
};

void BM_CommunityFeedScroll500(benchmark::State& state) {
    bench::application();
    constexpr int count = 500;
    FeedScreen feed;
    std::vector<test::FakePost> posts;
    for (int i = 1; i <= count; ++i) {
        test::FakePost post;
        post.id = "p" + std::to_string(i);
        post.name = "Котик " + std::to_string(i);
        // Every third post has a title and comment counts run from 0 to 3, so the cards aren't all
        // alike.
        post.title = i % 3 == 0 ? "Утро" : "";
        post.caption = "Спит на солнце, а потом смотрит в окно на птиц и думает о своём";
        post.author.avatar = "avatar-of-friend-01";
        post.likeCount = i;
        post.commentCount = i % 4;
        posts.push_back(post);
    }
    feed.community.addPosts(posts);
    // One page holds all 500 posts, so the single load below brings the whole feed.
    feed.community.setPageSize(count);
    QImage picture(1200, 900, QImage::Format_RGB32);
    for (int y = 0; y < picture.height(); ++y) {
        // Format_RGB32 stores 32 bits a pixel, which is what makes this cast to QRgb valid.
        auto* line = reinterpret_cast<QRgb*>(picture.scanLine(y));
        for (int x = 0; x < picture.width(); ++x) line[x] = qRgb((x * 7) % 256, (y * 5) % 256, ((x + y) * 3) % 256);
    }
    const auto bytes = std::make_shared<const Bytes>(test::encodeImage(picture, "jpeg", 85));
    const auto avatar = std::make_shared<const Bytes>(test::encodeImage(picture.scaled(200, 200), "jpeg", 85));
    // Puts an image into the cache under `path` by handing the cache a fetch that returns ready
    // bytes instead of asking the service. The shared pointer lets all 500 photo fetches use one
    // encoded JPEG.
    const auto store = [&](const std::string& path, std::shared_ptr<const Bytes> data) {
        feed.run(feed.cache->data(feed.token, path, [data]() -> asio::awaitable<Bytes> { co_return *data; }));
    };
    for (int i = 1; i <= count; ++i) store("posts/p" + std::to_string(i) + "/image", bytes);
    store("avatars/avatar-of-friend-01", avatar);
    // runOnQt is also true when the load ended with an exception, so the row count is what proves
    // that all the posts arrived.
    if (!runOnQt(feed.mainActor, feed.model.load(false)) || feed.model.posts()->count() != count) {
        return state.SkipWithError("the feed did not load");
    }
    if (!feed.show()) return state.SkipWithError("no window");
    QQuickItem* list = nullptr;
    // Depth-first search through the visual children; a std::function, so that the lambda can call
    // itself by name.
    const std::function<QQuickItem*(QQuickItem*)> find = [&](QQuickItem* item) -> QQuickItem* {
        if (item->objectName() == QLatin1String("feedList")) return item;
        for (QQuickItem* child : item->childItems()) {
            if (QQuickItem* found = find(child)) return found;
        }
        return nullptr;
    };
    list = find(feed.window->contentItem());
    if (!list) return state.SkipWithError("no list");

    std::vector<double> frames;
    // Taken after the window is up, so decodes counted before this point stay out of the result.
    const std::size_t decodesBefore = feed.model.remotePhotos()->decodes();
    for (auto _ : state) {
        // A list's content needn't start at 0, so the top is read from originY. The events are
        // handled here to keep the jump back out of the first frame's time.
        list->setProperty("contentY", list->property("originY"));
        QCoreApplication::processEvents();
        while (!list->property("atYEnd").toBool()) {
            const auto start = std::chrono::steady_clock::now();
            list->setProperty("contentY", list->property("contentY").toReal() + 40);
            // Handles pending events inside the timed span, so work the step causes on the Qt
            // thread counts towards the frame.
            QCoreApplication::processEvents();
            // Grabbing renders the scene before it returns, so the time covers the drawing and the
            // copy of the picture.
            feed.window->grabWindow();  // one frame drawn
            frames.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
    }
    const double decodes = double(feed.model.remotePhotos()->decodes() - decodesBefore);
    state.counters["frames"] = double(frames.size());
    state.counters["frame_p50_ms"] = percentile(frames, 0.5);
    state.counters["frame_p95_ms"] = percentile(frames, 0.95);
    state.counters["frame_p99_ms"] = percentile(frames, 0.99);
    state.counters["frame_max_ms"] = percentile(frames, 1);
    state.counters["frames_over_50ms"] =
        double(std::count_if(frames.begin(), frames.end(), [](double ms) { return ms > 50; }));
    // Averaged over posts and passes: 750 decodes in one pass over 500 posts give 1.5.
    state.counters["decodes_per_post"] = decodes / (count * double(state.iterations()));
}
// One iteration is a full scroll from top to bottom, measured in wall time.
BENCHMARK(BM_CommunityFeedScroll500)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace qm
