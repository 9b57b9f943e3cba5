// The update feed and download over loopback HTTPS with a signing key made
// for the run: each refusal has its text and leaves nothing in the download
// folder; slow, endless and huge answers end by the time-outs and caps (in
// virtual time); a full disk leaves no partial package.
#include "platform/update/update_feed.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/fake_update_feed.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::FakeUpdateFeed;

// Reads the whole file by offset, taking the length so far as the next position, so the
// descriptor's own position neither matters nor changes. The loop also ends on a read error; the
// short result then fails the comparison in the test.
std::string contentOf(int descriptor) {
    std::string content;
    char buffer[65536];
    ssize_t got = 0;
    while ((got = ::pread(descriptor, buffer, sizeof buffer, static_cast<off_t>(content.size()))) > 0) {
        content.append(buffer, static_cast<std::size_t>(got));
    }
    return content;
}

// Counts the direct entries of the folder, hidden ones included, without "." and "..". It throws
// if the folder does not exist.
std::size_t entriesIn(const std::filesystem::path& folder) {
    return static_cast<std::size_t>(
        std::distance(std::filesystem::directory_iterator(folder), std::filesystem::directory_iterator()));
}

// Runs an update client against a fake feed on loopback. Member order matters here: the runtime
// takes the virtual clock, the listener needs the authority and the control plane, the feed needs
// both of those servers, and the client is built last from the runtime, the feed's address and
// key, and the authority's certificate. A test sets the fake's replies first and then runs the
// client's coroutines on the runtime.
class UpdateFeedTest : public ::testing::Test {
protected:
    // Shared with the runtime, so a test can pass a time-out with advance() instead of waiting for
    // it.
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>();
    Runtime runtime{2, time};
    // The lambda is called on the spot, so the CA exists before the listener asks for a
    // certificate signed by it.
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
    std::filesystem::path folderPath = dir.path() / "updates";
    // Large enough that the 100 KiB limit in the full-disk test is reached partway through the
    // download.
    const FakeUpdateFeed::Release release{"0.2.0-1", 2, FakeUpdateFeed::standInPackage(300 * 1024), "Быстрее подключается."};

    UpdateFeed client() {
        UpdateFeedSettings settings;
        settings.feed = *Url::parse(feed.feedUrl());
        settings.publicKey = feed.keys().publicKey;
        settings.anchors = TrustAnchors::certificates({authority.der});
        return UpdateFeed(HttpsClient(runtime), settings);
    }

    // The text the step failed with ("(done)" when it did not).
    template <class T>
    std::string failureOf(boost::asio::awaitable<T> step) {
        // The future is a named variable, so the call below picks the overload that takes a
        // reference.
        auto future = test::spawnFuture(runtime.executor(), std::move(step));
        return failureOf(future);
    }
    template <class T>
    std::string failureOf(std::future<T>& future) {
        try {
            // These are real seconds, not virtual ones: a step that never ends gives "(hung)"
            // instead of blocking the test run.
            if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) return "(hung)";
            future.get();
        } catch (const Error& error) {
            // Each refusal must also be a message meant for display, not just an error with the
            // right text. Exceptions of other types are not caught here and fail the test.
            EXPECT_TRUE(OstaError::isMessage(error)) << error.text();
            return error.text();
        }
        return "(done)";
    }

    // The client under test (its coroutines use it until they end).
    UpdateFeed updates = client();

    // Serves the manifest signed with the feed's key and returns what the client made of it, so
    // that a download test starts from a verified offer.
    SignedUpdate offer(const nlohmann::json& manifest) {
        feed.serveFeed(FakeReply::json(feed.envelope(manifest)));
        return test::runCoroutine(runtime.executor(), updates.check());
    }
};

TEST_F(UpdateFeedTest, ASignedOfferIsDownloadedAndHandedOverAsADescriptor) {
    feed.publish(release);
    const SignedUpdate offered = test::runCoroutine(runtime.executor(), updates.check());
    EXPECT_EQ(offered.manifest.version, "0.2.0-1");
    EXPECT_EQ(offered.manifest.notes, "Быстрее подключается.");
    EXPECT_FALSE(offered.manifestBase64.empty());
    EXPECT_FALSE(offered.signatureBase64.empty());

    const auto folder = UpdateDownloadFolder::open(folderPath);
    // Only the owner may read, write or enter the folder, whatever the umask is.
    EXPECT_EQ(std::filesystem::status(folderPath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    // Atomic because the callback may run on a runtime thread while the test reads the value on
    // its own.
    std::atomic<std::int64_t> lastProgress = 0;
    auto progress = [&](std::int64_t received, std::int64_t total) {
        // The total is the full package size on each call, not the size of a piece.
        EXPECT_EQ(total, static_cast<std::int64_t>(release.package.size()));
        lastProgress = received;
    };
    DownloadedPackage package =
        test::runCoroutine(runtime.executor(), updates.download(offered, folder, progress));
    EXPECT_EQ(contentOf(package.descriptor()), release.package);
    EXPECT_EQ(lastProgress.load(), static_cast<std::int64_t>(release.package.size()));
    EXPECT_EQ(entriesIn(folderPath), 0u) << "only the descriptor holds the package";
}

TEST_F(UpdateFeedTest, RefusedOffers) {
    const auto manifest = feed.manifestFor(release);
    std::string tampered = feed.envelope(manifest);
    {
        // The signed bytes changed after signing: another build number.
        auto envelope = nlohmann::json::parse(tampered);
        auto text = *base64::decode(envelope["manifest"].get<std::string>());
        const std::string changed = toString(text);
        std::string edited = changed;
        // Both strings are 9 characters long, so the manifest stays valid JSON of the same length,
        // and the signature, left as it was, no longer fits it.
        edited.replace(edited.find("\"build\":2"), 9, "\"build\":9");
        envelope["manifest"] = base64::encode(std::string_view(edited));
        tampered = envelope.dump();
    }
    // Same server, second feed: its envelope is well formed and correctly signed, but the client
    // was given the first feed's public key.
    test::FakeUpdateFeed otherKey(plane, listener);
    const std::string wrongSignature = otherKey.envelope(manifest);
    // The expected texts separate the causes: a bad signature, an answer that is not a proper
    // success (a redirect counts as one and is not followed), an answer that is too large, and a
    // connection that closes without one.
    const struct {
        const char* name;
        FakeReply reply;
        std::string_view text;
    } cases[] = {
        {"a tampered manifest", FakeReply::json(tampered), update::signatureText},
        {"another key's signature", FakeReply::json(wrongSignature), update::signatureText},
        {"a server error", FakeReply::json(R"({"error":"down"})", 503), update::serverErrorText},
        {"a redirect", FakeReply::redirect("https://127.0.0.1:1/elsewhere"), update::serverErrorText},
        {"a huge answer", FakeReply::ofSize(update::maxFeedBytes + 1), update::unreadableText},
        {"an endless answer", FakeReply::endless(), update::unreadableText},
        {"an endless answer past its length", FakeReply::endless(1000), update::unreadableText},
        {"no HTTP", FakeReply::notHTTP(), update::serverErrorText},
        {"a closed connection", FakeReply::closeWithoutAnswer(), update::checkFailedText},
    };
    for (const auto& c : cases) {
        // Replaces the reply of the case before, so each check meets exactly one fault.
        feed.serveFeed(c.reply);
        EXPECT_EQ(failureOf(updates.check()), c.text) << c.name;
    }
}

TEST_F(UpdateFeedTest, AnUntrustedFeedServerIsRefused) {
    // The offer itself is valid and the key below is the right one, so the server's certificate is
    // the one thing left to refuse.
    feed.publish(release);
    UpdateFeedSettings settings;
    settings.feed = *Url::parse(feed.feedUrl());
    settings.publicKey = feed.keys().publicKey;
    // The machine's roots only: the test authority is not among them.
    const UpdateFeed machineTrust(HttpsClient(runtime), settings);
    EXPECT_EQ(failureOf(machineTrust.check()), update::checkFailedText);
}

TEST_F(UpdateFeedTest, RefusedDownloadsLeaveNothingBehind) {
    const std::string& good = release.package;
    std::string wrongHash = good;
    // Flips bits in one byte and keeps the length, so the size is right and only the hash can
    // reveal the change.
    wrongHash[1000] ^= 0x55;
    // The sizes sit close to the signed one, a single byte short and five bytes over, so the
    // comparison has to be exact.
    const struct {
        const char* name;
        FakeReply reply;
        std::string_view text;
    } cases[] = {
        {"a wrong hash", FakeUpdateFeed::packageReply(wrongHash), update::digestText},
        {"a truncated package", FakeUpdateFeed::packageReply(good.substr(0, good.size() - 1)), update::truncatedText},
        {"an oversize package", FakeUpdateFeed::packageReply(good + "extra"), update::tooLargeText},
        {"an endless package", FakeReply::endless(), update::tooLargeText},
        {"a missing package", FakeReply::json(R"({"error":"not found"})", 404), update::serverErrorText},
    };
    const auto folder = UpdateDownloadFolder::open(folderPath);
    for (const auto& c : cases) {
        // The manifest describes the good package in each round; only the bytes served differ.
        const SignedUpdate offered = offer(feed.manifestFor(release));
        feed.servePackage(c.reply);
        EXPECT_EQ(failureOf(updates.download(offered, folder)), c.text) << c.name;
        // Checked inside the loop, so a leftover file is reported under the case that caused it.
        EXPECT_EQ(entriesIn(folderPath), 0u) << c.name;
    }
}

TEST_F(UpdateFeedTest, SlowAnswersEndByTheirTimeOuts) {
    feed.publish(release);
    const SignedUpdate offered = test::runCoroutine(runtime.executor(), updates.check());
    const auto folder = UpdateDownloadFolder::open(folderPath);

    // A feed that never answers: its idle time-out.
    feed.serveFeed(FakeReply::stall());
    // Started without waiting for its result, because the test has to move the clock while the
    // check is still pending.
    auto check = test::spawnFuture(runtime.executor(), updates.check());
    // The check at the top was the first request, so the second is the stalled one. Moving the
    // clock before it arrives could mean that the idle time-out has not started yet.
    ASSERT_TRUE(test::waitUntil([&] { return plane.requests("/updates/feed.json").size() >= 2; }));
    // Just past the default idle time-out, which client() leaves unchanged.
    time->advance(UpdateFeedSettings{}.feedIdleTimeout + 0.1);
    EXPECT_EQ(failureOf(check), update::timedOutText);

    // A package that stops halfway: the download's idle time-out, and the
    // partial file goes.
    feed.servePackage(FakeReply::stallInBody(release.package, release.package.size() / 2));
    auto download = test::spawnFuture(runtime.executor(), updates.download(offered, folder));
    ASSERT_TRUE(test::waitUntil([&] { return !plane.requests("/updates/quillmere_amd64.deb").empty(); }));
    const double started = time->uptime();
    // The test cannot see when the first half of the body has arrived, and new data can restart an
    // idle time-out. So the clock moves one virtual second at a time, with up to 20 real
    // milliseconds between steps for the download to react. The loop gives up after 600 virtual
    // seconds, and failureOf() then reports a hang.
    while (download.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready &&
           time->uptime() - started < 600) {
        time->advance(1);
    }
    EXPECT_EQ(failureOf(download), update::timedOutText);
    EXPECT_EQ(entriesIn(folderPath), 0u);
}

TEST_F(UpdateFeedTest, AFullDiskLeavesNoPartialPackage) {
    feed.publish(release);
    const SignedUpdate offered = test::runCoroutine(runtime.executor(), updates.check());
    for (const int error : {ENOSPC, EDQUOT, EIO}) {
        // Starts at zero for each error, so each round first writes real data and then fails.
        std::atomic<std::size_t> written = 0;
        // The disk fills after 100 KiB.
        auto folder = UpdateDownloadFolder::open(folderPath, [&](int fd, const void* data, std::size_t size) -> ssize_t {
            // The write that would cross the limit is refused whole. Those before it did reach the
            // disk, so there is a partial file to clean up.
            if (written + size > 100 * 1024) {
                // Fails the way write() does: the reason in errno and -1 as the result.
                errno = error;
                return -1;
            }
            const ssize_t put = ::write(fd, data, size);
            // Counts what was really written, which can be less than was asked for.
            if (put > 0) written += static_cast<std::size_t>(put);
            return put;
        });
        // No space and an exceeded quota both read as a full disk; an I/O error gets the general
        // text for a failed save.
        const std::string_view expected = error == EIO ? update::saveFailedText : update::diskFullText;
        EXPECT_EQ(failureOf(updates.download(offered, folder)), expected) << error;
        EXPECT_EQ(entriesIn(folderPath), 0u) << error;
    }
}

TEST_F(UpdateFeedTest, TheFolderIsPrivateAndClearedOfLeftovers) {
    std::filesystem::create_directories(folderPath);
    // Opens the folder to everybody, so the check below proves that an existing folder is
    // tightened too, not just a new one.
    std::filesystem::permissions(folderPath, std::filesystem::perms::all);
    { std::ofstream(folderPath / "quillmere-update.deb.part") << "half"; }
    // The result is dropped because the test is about what opening does to the folder on disk.
    UpdateDownloadFolder::open(folderPath);
    EXPECT_EQ(std::filesystem::status(folderPath).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
    EXPECT_EQ(entriesIn(folderPath), 0u);

    // A link in the folder's place is refused, not followed.
    const auto elsewhere = dir.path() / "elsewhere";
    // The target is a real, usable directory, so the link itself is the reason for the refusal.
    std::filesystem::create_directories(elsewhere);
    std::filesystem::create_directory_symlink(elsewhere, dir.path() / "linked");
    EXPECT_THROW(UpdateDownloadFolder::open(dir.path() / "linked"), Error);
}

}  // namespace
}  // namespace qm
