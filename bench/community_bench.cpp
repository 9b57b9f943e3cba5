// The photo cache and the photo preparation: hits from memory and from the
// folder for 200 KB, 2 MB and 8 MB photos, a store with its folder trim at
// 1,000 and 5,000 files, 50 callers on one download, and preparing 12 and 48
// megapixel JPEGs for upload (time, and the peak resident memory of the
// preparation as a counter).

#include <fstream>

#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/community/model/pim_image_cache.hpp"
#include "app/community/model/prepare_photo_for_upload.hpp"
#include "platform/runtime/runtime.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

Bytes photoOfSize(std::size_t size) { return test::paddedTo(test::jpegOf(64, 48), size); }

// The loader shares the bytes, so making one costs nothing per lookup.
PimImageCache::Loader loaderOf(const Bytes& bytes) {
    auto shared = std::make_shared<const Bytes>(bytes);
    return [shared]() -> asio::awaitable<Bytes> { co_return *shared; };
}

void BM_CacheMemoryHit(benchmark::State& state) {
    test::TempDir home;
    Runtime runtime(2);
    auto cache = PimImageCache::create({runtime.executor(), home.path() / "c", runtime.sharedClock()});
    const Bytes photo = photoOfSize(static_cast<std::size_t>(state.range(0)));
    const auto load = loaderOf(photo);
    test::runCoroutine(runtime.executor(), cache->data("t", "p", load));
    for (auto _ : state) benchmark::DoNotOptimize(test::runCoroutine(runtime.executor(), cache->data("t", "p", load)));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CacheMemoryHit)->Arg(200'000)->Arg(2'000'000)->Arg(8'000'000)->UseRealTime();

// A fresh cache each time, so the photo comes from its file: read, digest,
// image test (the first lookup also lists the one-file folder).
void BM_CacheDiskHit(benchmark::State& state) {
    test::TempDir home;
    Runtime runtime(2);
    const auto load = loaderOf(photoOfSize(static_cast<std::size_t>(state.range(0))));
    {
        auto cache = PimImageCache::create({runtime.executor(), home.path() / "c", runtime.sharedClock()});
        test::runCoroutine(runtime.executor(), cache->data("t", "p", load));
    }
    for (auto _ : state) {
        auto cache = PimImageCache::create({runtime.executor(), home.path() / "c", runtime.sharedClock()});
        benchmark::DoNotOptimize(test::runCoroutine(runtime.executor(), cache->data("t", "p", load)));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_CacheDiskHit)->Arg(200'000)->Arg(2'000'000)->Arg(8'000'000)->UseRealTime();

// Storing a 200 KB photo into a folder of N files: the write and the trim
// that lists and sorts the whole folder.
void BM_CacheStoreWithTrim(benchmark::State& state) {
    test::TempDir home;
    Runtime runtime(2);
    const auto root = home.path() / "c";
    std::filesystem::create_directories(root);
    for (int i = 0; i < state.range(0); ++i) std::ofstream(root / ("f" + std::to_string(i))) << "x";
    auto cache = PimImageCache::create({runtime.executor(), root, runtime.sharedClock()});
    const Bytes photo = photoOfSize(200'000);
    std::int64_t n = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            test::runCoroutine(runtime.executor(), cache->data("t", "p" + std::to_string(n++), loaderOf(photo))));
    }
}
BENCHMARK(BM_CacheStoreWithTrim)->Arg(1000)->Arg(5000)->UseRealTime();

// 50 callers ask for one photo at once: one download, 50 answers.
void BM_FiftyWaitersOnOneDownload(benchmark::State& state) {
    test::TempDir home;
    Runtime runtime(2);
    auto cache = PimImageCache::create({runtime.executor(), home.path() / "c", runtime.sharedClock()});
    const Bytes photo = photoOfSize(200'000);
    std::atomic<int> loads{0};
    std::int64_t n = 0;
    for (auto _ : state) {
        const std::string path = "p" + std::to_string(n++);
        auto load = [&loads, &photo]() -> asio::awaitable<Bytes> {
            ++loads;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
            co_return photo;
        };
        std::vector<std::future<PimImageCache::Photo>> waiting;
        for (int i = 0; i < 50; ++i) waiting.push_back(test::spawnFuture(runtime.executor(), cache->data("t", path, load)));
        for (auto& f : waiting) benchmark::DoNotOptimize(f.get());
    }
    state.counters["downloads_per_photo"] = static_cast<double>(loads.load()) / static_cast<double>(n);
}
BENCHMARK(BM_FiftyWaitersOnOneDownload)->UseRealTime();

long peakResidentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}
void resetPeakResident() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_PreparePhotoForUpload(benchmark::State& state) {
    const int width = static_cast<int>(state.range(0)), height = static_cast<int>(state.range(1));
    Bytes jpeg;
    {
        QImage image(width, height, QImage::Format_RGB32);
        for (int y = 0; y < height; ++y) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
            for (int x = 0; x < width; ++x) line[x] = qRgb(x * 7 % 256, y * 3 % 256, (x ^ y) % 256);
        }
        jpeg = test::encodeImage(image, "jpeg", 90);
    }
    long peakGrowth = 0;
    for (auto _ : state) {
        resetPeakResident();
        const long before = residentKiB();
        benchmark::DoNotOptimize(preparePhotoForUpload(jpeg));
        peakGrowth = std::max(peakGrowth, peakResidentKiB() - before);
    }
    state.counters["input_MB"] = static_cast<double>(jpeg.size()) / 1e6;
    state.counters["peak_RSS_growth_MiB"] = static_cast<double>(peakGrowth) / 1024.0;
}
BENCHMARK(BM_PreparePhotoForUpload)->Args({4000, 3000})->Args({8000, 6000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qm
