/*
 * Tests the photo cache, which looks in memory first, then in a folder of files prefixed with a
 * digest, and calls the caller's loader only if both fail. Calls for the same photo share one
 * download, called a flight here, which goes on when its callers are cancelled but ends when the
 * photo is removed. The tests drive this with a gate that holds downloads back, with callers on
 * their own strands, and with files written straight into the folder. Age and eviction follow a
 * virtual clock. A new cache object over the same folder stands for a restarted process, with
 * empty memory and the files still there.
 */
#include <atomic>
#include <fstream>
#include <functional>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "app/community/model/pim_image_cache.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/log/logger.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using Photo = PimImageCache::Photo;

constexpr double day = 86'400;

// A loader that counts its calls and, while closed, holds every download
// until the test opens it; a cancelled download ends with a cancellation.
class LoaderGate : public std::enable_shared_from_this<LoaderGate> {
public:
    std::atomic<int> calls{0};
    // Counts downloads that ended before the gate was opened, not callers that gave up waiting.
    std::atomic<int> cancelled{0};

    // The returned function owns a reference to the gate, so the gate lives as long as a loader
    // does. It must itself be held by a shared_ptr, or `shared_from_this` throws.
    PimImageCache::Loader loader(Bytes bytes) {
        return [self = shared_from_this(), bytes] { return self->load(bytes); };
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        // Timers are not thread-safe, so each is cancelled on its own executor instead of from the
        // test's thread. The captured pointer keeps the timer alive until then.
        for (auto& timer : timers_) asio::post(timer->get_executor(), [timer] { timer->cancel(); });
    }

private:
    asio::awaitable<Bytes> load(Bytes bytes) {
        ++calls;
        // Set to the end of time, so the timer never fires: the wait ends only through `open` or
        // through a cancellation of the download.
        auto timer = std::make_shared<asio::steady_timer>(co_await asio::this_coro::executor,
                                                          asio::steady_timer::time_point::max());
        {
            // Reading `open_` and adding the timer under one lock closes the gap between them:
            // either this call sees the gate open, or `open` finds the timer in the list. The
            // block ends before the wait because a mutex must not stay locked across a suspension,
            // after which another thread may resume the coroutine.
            std::lock_guard lock(mutex_);
            if (open_) co_return bytes;
            timers_.push_back(timer);
        }
        boost::system::error_code ec;
        co_await timer->async_wait(asio::redirect_error(asio::use_awaitable, ec));
        std::lock_guard lock(mutex_);
        // Opening and cancelling both end the wait with an aborted timer, so the error code cannot
        // tell them apart; the flag can.
        if (!open_) {
            ++cancelled;
            throw cancelledError();
        }
        co_return bytes;
    }

    std::mutex mutex_;
    bool open_ = false;
    std::vector<std::shared_ptr<asio::steady_timer>> timers_;
};

class PimImageCacheTest : public ::testing::Test {
protected:
    PimImageCacheTest() { cache = make(); }
    // Stops the runtime while the members still exist; otherwise its work could touch the cache or
    // the log while they are being destroyed.
    ~PimImageCacheTest() override { runtime.stop(); }

    // The new cache uses the same folder, clock and log but starts with empty memory, so a hit in
    // it must come from the folder.
    std::shared_ptr<PimImageCache> make() {
        return PimImageCache::create({runtime.executor(), root, time, Logger(logs, "test", "photo-cache")});
    }
    // Hands the prepared folder (holding a planted photo) over with
    // `handOver`, then checks that the cache never uses it.
    void expectFolderRefused(const std::function<void()>& handOver, bool ours);
    // The cache folder as the cache makes it: this user's, closed to others.
    void makeRoot() {
        std::filesystem::create_directories(root);
        // Permissions of a created folder depend on the umask, so they are set outright; a folder
        // open to others would be refused.
        std::filesystem::permissions(root, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    }

    // Runs data() and tells whether the loader was called.
    struct Result {
        Photo photo;
        bool loaded = false;
    };
    // The gate is open from the start, so a needed download finishes at once. `bytes` is merely
    // what the loader would deliver: on a hit the result comes from the cache and can differ. `on`
    // selects another cache than the fixture's.
    Result fetch(const std::string& path, const Bytes& bytes, const std::string& scope = "token",
                 std::shared_ptr<PimImageCache> on = nullptr) {
        auto gate = std::make_shared<LoaderGate>();
        gate->open();
        Photo photo = test::runCoroutine(runtime.executor(), (on ? on : cache)->data(scope, path, gate->loader(bytes)));
        return {photo, gate->calls > 0};
    }
    Error failureOf(const std::string& path, const Bytes& bytes) {
        try {
            fetch(path, bytes);
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "succeeded";
        // Reached only after the failure has been recorded; it merely satisfies the return type.
        return Error("none", 0, "");
    }

    // A caller on its own strand that the test can cancel.
    struct Caller {
        asio::any_io_executor strand;
        asio::cancellation_signal cancel;
        std::promise<Photo> result;
        std::future<Photo> future = result.get_future();
    };
    std::unique_ptr<Caller> start(const std::string& path, PimImageCache::Loader load) {
        auto caller = std::make_unique<Caller>();
        caller->strand = asio::make_strand(runtime.executor());
        asio::co_spawn(caller->strand, cache->data("token", path, std::move(load)),
                       asio::bind_cancellation_slot(caller->cancel.slot(), [c = caller.get()](std::exception_ptr e, Photo p) {
                           if (e) {
                               c->result.set_exception(e);
                           } else {
                               c->result.set_value(p);
                           }
                       }));
        return caller;
    }
    void cancel(Caller& caller) {
        // The signal may be emitted only on the strand its coroutine runs on. The cancellation is
        // therefore only queued when this returns.
        asio::post(caller.strand, [&caller] { caller.cancel.emit(asio::cancellation_type::terminal); });
    }
    PimImageCache::Stats stats() { return test::runCoroutine(runtime.executor(), cache->stats()); }
    std::filesystem::path fileOf(const std::string& path, const std::string& scope = "token") const {
        // The file's name is the cache key alone, so scope and path cannot be read from the
        // folder.
        return root / PimImageCache::key(scope, path);
    }
    void writeFile(const std::filesystem::path& file, const Bytes& content) {
        // Makes the folder closed to others first, or the cache would refuse it and the planted
        // file would never be looked at.
        if (file.parent_path() == root) makeRoot();
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
    }
    // The content of a sound cache file: the 32 raw bytes of the payload's SHA-256, then the
    // payload.
    static Bytes fileContent(const Bytes& payload) {
        Bytes content = sha256(payload);
        content.insert(content.end(), payload.begin(), payload.end());
        return content;
    }
    // Sets access and modification time to whole seconds. The cache judges a file's age by this
    // time, so tests make files old here instead of moving the clock.
    void setModified(const std::filesystem::path& file, Date when) {
        const auto seconds = static_cast<time_t>(when.unixSeconds());
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }

    test::TempDir home;
    std::shared_ptr<CapturingLogSink> logs = std::make_shared<CapturingLogSink>();
    std::filesystem::path root = home.path() / "cache" / "QuillmerePhotoCache-v1";
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date::fromUnix(1'780'000'000));
    // Declared after the clock it is given; the same clock goes to the cache, so both agree on the
    // time.
    Runtime runtime{2, time};
    std::shared_ptr<PimImageCache> cache;
    const Bytes photo = test::jpegOf(32, 24);
};

TEST_F(PimImageCacheTest, PhotosComeFromMemoryThenFromTheFolderInPrivateDigestPrefixedFiles) {
    EXPECT_TRUE(fetch("posts/p1/image", photo).loaded);
    const auto second = fetch("posts/p1/image", photo);
    EXPECT_FALSE(second.loaded);
    EXPECT_EQ(*second.photo, photo);

    // The key: SHA-256 of scope, NUL, path.
    const auto file = fileOf("posts/p1/image");
    // The length is spelled out because the NUL would end a plain string: 5 bytes of scope, the
    // NUL and 14 bytes of path make 20.
    EXPECT_EQ(file.filename(), sha256Hex(std::string_view("token\0posts/p1/image", 20)));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // Readable and writable by the owner alone, and the folder below likewise closed to group and
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    Bytes content;
    std::ifstream in(file, std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(content, fileContent(photo));

    // A new process: from the folder, and the file's time moves to the present.
    time->advance(10 * day);
    auto fresh = make();
    const auto fromDisk = fetch("posts/p1/image", photo, "token", fresh);
    EXPECT_FALSE(fromDisk.loaded);
    EXPECT_EQ(*fromDisk.photo, photo);
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // A hit renews the file's time, so a photo in use does not grow stale and is not the first to
    // be evicted.
    EXPECT_EQ(st.st_mtim.tv_sec, static_cast<time_t>(time->now().unixSeconds()));

    // Another account never shares the entry.
    EXPECT_TRUE(fetch("posts/p1/image", photo, "other-token").loaded);
    EXPECT_TRUE(std::filesystem::exists(fileOf("posts/p1/image", "other-token")));
}

TEST_F(PimImageCacheTest, ConcurrentCallersShareOneDownloadAndWaitingNeverCancelsIt) {
    auto gate = std::make_shared<LoaderGate>();
    auto starter = start("posts/p1/image", gate->loader(photo));
    // The first caller's download must be running before the others start, so that they join it.
    ASSERT_TRUE(test::waitUntil([&] { return gate->calls == 1; }));
    auto joiner = start("posts/p1/image", gate->loader(photo));
    auto other = start("posts/p1/image", gate->loader(photo));
    ASSERT_TRUE(test::waitUntil([&] { return stats().waiters == 3; }));
    EXPECT_EQ(stats().flights, 1u);
    // Both cancelled while they wait: the starter ends cancelled, the joiner
    // still gets the bytes, the download goes on.
    cancel(*starter);
    cancel(*joiner);
    // Gives both queued cancellations real time to take effect before checking that the starter is
    // still waiting for the download.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(starter->future.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    gate->open();
    // The inner handler checks that the error is a cancellation and throws it again, since
    // EXPECT_THROW sees only what leaves the statement.
    EXPECT_THROW(
        try { test::awaitFuture(starter->future); } catch (const Error& e) {
            EXPECT_TRUE(e.isCancellation());
            throw;
        },
        Error);
    EXPECT_EQ(*test::awaitFuture(joiner->future), photo);
    EXPECT_EQ(*test::awaitFuture(other->future), photo);
    // Three callers brought three loaders, but one was called, and the two cancelled callers did
    // not stop it.
    EXPECT_EQ(gate->calls, 1);
    EXPECT_EQ(gate->cancelled, 0);
    // The cancelled starter's bytes were stored.
    EXPECT_FALSE(fetch("posts/p1/image", photo).loaded);
    EXPECT_EQ(stats().flights, 0u);
}

// The executor ends while a download and its waiters are pending (the app
// quits mid-download): the waiters' frames, the flight and the cache go with
// it instead of keeping one another.
TEST_F(PimImageCacheTest, ADownloadCutOffByTheEndOfItsExecutorLeavesNothingBehind) {
    // Observes the cache without keeping it alive: once it has expired, no frame, flight or
    // handler holds the cache any more.
    std::weak_ptr<PimImageCache> gone;
    {
        Runtime ending{2, time};
        auto gate = std::make_shared<LoaderGate>();
        auto ownCache = PimImageCache::create({ending.executor(), root, time, Logger(logs, "test", "photo-cache")});
        gone = ownCache;
        // The first call starts the download and the second joins it, so both kinds of waiting
        // frame are pending when the executor ends.
        for (int i = 0; i < 2; ++i) {
            asio::co_spawn(asio::make_strand(ending.executor()),
                           ownCache->data("token", "posts/p1/image", gate->loader(photo)), asio::detached);
        }
        // Locals go in reverse order at the end of this block: first the test's own reference to
        // the cache, then the runtime. From there on only the pending work could still hold the
        // cache.
        ASSERT_TRUE(test::waitUntil([&] {
            return gate->calls == 1 && test::runCoroutine(ending.executor(), ownCache->stats()).waiters == 2;
        }));
    }
    EXPECT_TRUE(gone.expired());
}

TEST_F(PimImageCacheTest, RemovingCancelsTheDownloadAndStoresNothing) {
    // Both ways of removing must end the flight and its callers alike; they differ in that
    // `removeAll` deletes the folder too.
    for (const bool all : {false, true}) {
        SCOPED_TRACE(all ? "removeAll" : "remove");
        auto gate = std::make_shared<LoaderGate>();
        auto first = start("posts/p1/image", gate->loader(photo));
        ASSERT_TRUE(test::waitUntil([&] { return gate->calls == 1; }));
        auto second = start("posts/p1/image", gate->loader(photo));
        ASSERT_TRUE(test::waitUntil([&] { return stats().waiters == 2; }));
        if (all) {
            test::runCoroutine(runtime.executor(), cache->removeAll());
            EXPECT_FALSE(std::filesystem::exists(root));
        } else {
            test::runCoroutine(runtime.executor(), cache->remove("token", "posts/p1/image"));
        }
        for (auto* caller : {first.get(), second.get()}) {
            try {
                test::awaitFuture(caller->future);
                ADD_FAILURE() << "got the photo";
            } catch (const Error& e) {
                EXPECT_TRUE(e.isCancellation());
            }
        }
        // Both callers fail, but they shared one download, so one cancellation is counted.
        EXPECT_EQ(gate->cancelled, 1);
        EXPECT_EQ(stats().memoryEntries, 0u);
        // Loaded again, into a folder made anew.
        EXPECT_TRUE(fetch("posts/p1/image", photo).loaded);
        EXPECT_TRUE(std::filesystem::exists(fileOf("posts/p1/image")));
        // Clears the photo stored just above; the next round would otherwise get a hit and never
        // start a download.
        test::runCoroutine(runtime.executor(), cache->remove("token", "posts/p1/image"));
    }
    // Removing what was never loaded changes nothing.
    test::runCoroutine(runtime.executor(), cache->remove("token", "never"));
}

TEST_F(PimImageCacheTest, ADownloadThatEndsAfterRemoveAllIsNotStored) {
    // The loader returns its bytes even though the flight was cancelled: the
    // epoch still keeps them out.
    std::promise<void> proceed;
    // A shared future can be copied, which the loader needs because `start` takes a copy of it.
    auto proceedFuture = proceed.get_future().share();
    std::atomic<bool> started{false};
    auto load = [&started, proceedFuture, this]() -> asio::awaitable<Bytes> {
        started = true;
        // Polls with short timer waits instead of blocking on the future, which would hold a
        // thread of the runtime that `removeAll` also needs.
        while (proceedFuture.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
            asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(1));
            boost::system::error_code ec;
            co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        }
        co_return photo;
    };
    auto caller = start("posts/p1/image", load);
    ASSERT_TRUE(test::waitUntil([&] { return started.load(); }));
    // Returns while the loader is still held back, so the photo can arrive only after the cache
    // has been emptied.
    test::runCoroutine(runtime.executor(), cache->removeAll());
    proceed.set_value();
    EXPECT_THROW(test::awaitFuture(caller->future), Error);
    EXPECT_EQ(stats().memoryEntries, 0u);
    EXPECT_FALSE(std::filesystem::exists(fileOf("posts/p1/image")));
}

TEST_F(PimImageCacheTest, DamagedStaleAndForeignFilesAreDeletedAndLoadedAgain) {
    // The shortened photo is later stored with a digest that fits it, so the digest check passes
    // and the photo check has to refuse it.
    Bytes truncated = photo;
    truncated.resize(photo.size() - 40);
    Bytes wrongDigest = fileContent(photo);
    // Changes a single bit of the digest and leaves the photo sound.
    wrongDigest[0] ^= 1;
    struct Case {
        const char* name;
        Bytes content;
        double ageDays;
    };
    // A file of 32 bytes has room for a digest but no photo. 8,388,641 bytes are the 32 of the
    // digest plus a photo one byte over 8 MiB. At exactly 30 days a file is already stale.
    const Case cases[] = {
        {"stale: exactly 30 days", fileContent(photo), 30},
        {"32 bytes", Bytes(32, 1), 0},
        {"8,388,641 bytes", fileContent(test::paddedTo(photo, 8'388'609)), 0},
        {"digest mismatch", wrongDigest, 0},
        {"not an image", fileContent(toBytes("plain text, no photo")), 0},
        {"truncated JPEG", fileContent(truncated), 0},
        {"JPEG whose scan is cut short", fileContent(test::jpegWithShortScan(test::jpegOf(320, 240))), 0},
        {"HEIC", fileContent(toBytes(std::string("\0\0\0\x18" "ftypheic\0\0\0\0mif1heic", 24))), 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "posts/d" + std::to_string(n++) + "/image";
        writeFile(fileOf(path), c.content);
        setModified(fileOf(path), time->now() - c.ageDays * day);
        // A cache with empty memory has to look at the planted file.
        auto fresh = make();
        EXPECT_TRUE(fetch(path, photo, "token", fresh).loaded);
        Bytes content;
        std::ifstream in(fileOf(path), std::ios::binary);
        content.assign(std::istreambuf_iterator<char>(in), {});
        // The bad file has been replaced by a sound one under the same name, so the damage costs
        // one download and not one per request.
        EXPECT_EQ(content, fileContent(photo));
    }
    // A day younger than stale, and 8,388,640 bytes: still a hit.
    const Bytes largest = test::paddedTo(photo, 8'388'608);
    writeFile(fileOf("posts/fine/image"), fileContent(largest));
    setModified(fileOf("posts/fine/image"), time->now() - 29.9 * day);
    EXPECT_FALSE(fetch("posts/fine/image", largest, "token", make()).loaded);
}

TEST_F(PimImageCacheTest, LoadedBytesThatAreNoAcceptablePhotoAreRefusedAsCorrupt) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool accepted;
    };
    const Case cases[] = {
        {"4000 x 4000", test::monoPng(4000, 4000), true},
        {"4001 x 4000", test::monoPng(4001, 4000), false},
        {"text", toBytes("<html>not found</html>"), false},
        {"empty", Bytes(), false},
        {"8,388,609 bytes", test::paddedTo(photo, 8'388'609), false},
        {"JPEG whose scan is cut short", test::jpegWithShortScan(test::jpegOf(320, 240)), false},
        {"PNG with damaged image data", test::pngWithDamagedData(test::encodeImage(test::twoColourImage(60, 40), "png")),
         false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = "posts/c" + std::to_string(n++) + "/image";
        // A refused row must fail with the corrupt-file error and leave no file behind; an
        // accepted one must come back byte for byte.
        if (c.accepted) {
            EXPECT_EQ(*fetch(path, c.bytes).photo, c.bytes);
        } else {
            const Error error = failureOf(path, c.bytes);
            EXPECT_TRUE(PimImageCache::isCorruptFileError(error)) << error.text();
            EXPECT_FALSE(std::filesystem::exists(fileOf(path)));
            // Nothing is kept after an error: the next request loads again.
            EXPECT_THROW(fetch(path, c.bytes), Error);
        }
    }
}

TEST_F(PimImageCacheTest, MemoryKeepsThirtyTwoMebibytesAndThirtyDays) {
    // Four photos of 8 MiB fill memory exactly: nothing is evicted.
    std::vector<Bytes> photos;
    for (int i = 0; i < 4; ++i) {
        // The widths differ, so the four photos differ as well. Each is padded to 8,388,608 bytes,
        // and four of them make 33,554,432, exactly the memory limit.
        photos.push_back(test::paddedTo(test::jpegOf(16 + i, 16), 8'388'608));
        fetch("big/" + std::to_string(i), photos.back());
        // A second between the calls gives each entry its own time of last use, which fixes the
        // order of eviction.
        time->advance(1);
    }
    EXPECT_EQ(stats().memoryBytes, PimImageCache::memoryLimit);
    EXPECT_EQ(stats().memoryEntries, 4u);
    // One byte more evicts the least recently used: "big/0" was used last now.
    fetch("big/0", photos[0]);
    time->advance(1);
    // `big/1` is now the oldest and makes room for the small photo, so the count stays at four.
    fetch("small", photo);
    EXPECT_EQ(stats().memoryEntries, 4u);
    // With its file gone, `big/1` could be served only from memory, so the loader call shows that
    // it was evicted. Storing it again pushes out `big/2`, the oldest by then, and `big/0` is
    // still held for the check below.
    std::filesystem::remove(fileOf("big/1"));
    EXPECT_TRUE(fetch("big/1", photos[1]).loaded);
    std::filesystem::remove(fileOf("big/0"));
    EXPECT_FALSE(fetch("big/0", photos[0]).loaded);

    // A memory entry used 30 days ago is stale; just under it, it is a hit.
    fetch("posts/age/image", photo);
    std::filesystem::remove(fileOf("posts/age/image"));
    // One second short of 30 days is a hit, and that hit counts as a new use. The full 30 days
    // advanced below run from it and not from the first fetch.
    time->advance(30 * day - 1);
    EXPECT_FALSE(fetch("posts/age/image", photo).loaded);
    std::filesystem::remove(fileOf("posts/age/image"));
    time->advance(30 * day);
    EXPECT_TRUE(fetch("posts/age/image", photo).loaded);
}

TEST_F(PimImageCacheTest, TheFolderKeepsTwoHundredMebibytesOldestOutFirst) {
    // Sparse files fill the folder to exactly the limit together with the
    // next stored photo: nothing goes. The one after that evicts the oldest.
    const auto photoFile = fileContent(photo).size();
    makeRoot();
    const std::uint64_t rest = PimImageCache::diskLimit - photoFile;
    const std::uint64_t part = rest / 4;
    for (int i = 0; i < 4; ++i) {
        const auto file = root / ("filler" + std::to_string(i));
        std::ofstream(file).close();
        // The division rounds down, so the last filler takes the remainder and the sum is exact to
        // the byte.
        std::filesystem::resize_file(file, i < 3 ? part : rest - 3 * part);
        // The fillers are 10, 9, 8 and 7 days old: `filler0` is the oldest, and none is stale, so
        // only the size limit can remove one.
        setModified(file, time->now() - (10 - i) * day);
    }
    fetch("posts/a/image", photo);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(std::filesystem::exists(root / ("filler" + std::to_string(i)))) << i;
    // Exceeds the limit by one photo file; the oldest filler is far larger than that, so the other
    // three stay.
    fetch("posts/b/image", photo);
    EXPECT_FALSE(std::filesystem::exists(root / "filler0"));
    EXPECT_TRUE(std::filesystem::exists(root / "filler1"));
    EXPECT_TRUE(std::filesystem::exists(fileOf("posts/b/image")));
}

// A cache folder that others could read or plant photos in is never used:
// not read (a planted photo with a fitting digest is not served), not written,
// not deleted. Photos are then kept in memory, and that is logged once.
void PimImageCacheTest::expectFolderRefused(const std::function<void()>& handOver, bool ours) {
    makeRoot();
    // A different picture from `photo`, so the returned bytes show whether they came from the
    // folder or from the loader.
    const Bytes planted = test::jpegOf(16, 16);
    writeFile(fileOf("posts/p1/image"), fileContent(planted));
    handOver();
    // The fixture's cache is replaced after the folder was changed, so this one meets it in its
    // new state and with empty memory.
    cache = make();

    const auto first = fetch("posts/p1/image", photo);
    EXPECT_TRUE(first.loaded);
    EXPECT_EQ(*first.photo, photo);
    EXPECT_FALSE(fetch("posts/p1/image", photo).loaded);  // from memory
    EXPECT_TRUE(fetch("posts/p2/image", photo).loaded);
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(root)) names.push_back(entry.path().filename());
    // Two photos were loaded, yet the planted file is still alone in the folder and, as checked
    // next, unchanged.
    EXPECT_EQ(names, std::vector<std::string>{fileOf("posts/p1/image").filename()});
    Bytes content;
    std::ifstream in(fileOf("posts/p1/image"), std::ios::binary);
    content.assign(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(content, fileContent(planted));
    // Three fetches have met the refused folder by now, and there is one log entry for them.
    ASSERT_EQ(logs->entries().size(), 1u);
    EXPECT_NE(logs->entries()[0].message.find("memory only"), std::string::npos);

    // Emptying the cache deletes only a folder of this user's own; a new one
    // is then made closed and used.
    test::runCoroutine(runtime.executor(), cache->removeAll());
    EXPECT_EQ(std::filesystem::exists(root / fileOf("posts/p1/image").filename()), !ours);
    if (ours) {
        EXPECT_TRUE(fetch("posts/p1/image", photo).loaded);
        EXPECT_TRUE(std::filesystem::exists(fileOf("posts/p1/image")));
        EXPECT_EQ(std::filesystem::status(root).permissions(), std::filesystem::perms::owner_all);
    }
}

TEST_F(PimImageCacheTest, AFolderOthersMayWriteToIsNeverUsed) {
    // The folder is open to everyone but still belongs to this user, so `removeAll` may delete it
    // and the cache can start again with a closed one.
    expectFolderRefused([this] { std::filesystem::permissions(root, std::filesystem::perms::all); }, true);
}

TEST_F(PimImageCacheTest, AFolderOfAnotherUserIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another user needs root; the open folder's test runs";
    // Permissions stay as `makeRoot` set them; only the owner changes, so ownership alone must be
    // enough for a refusal.
    expectFolderRefused([this] { ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0); }, false);
}

}  // namespace
}  // namespace qm
