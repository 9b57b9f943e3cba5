// The development service over HTTPS, asked by the app's own clients: the
// request routine with the run folder's resources and trust (guest, e-mail
// and review sign-in, configuration), and the community client (feed pages,
// likes, publishing, comments, profile, the support thread). What the
// service answers must decode as the app decodes it.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <set>

#include <QBuffer>
#include <QImage>

#include "app/billing/pim_billing_account.hpp"
#include "app/community/model/pim_api.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "devservice/dev_service.hpp"
#include "platform/core/development_overrides.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/update/update_feed.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/device_access_operations.hpp"
#include "shared/controlplane/email_challenge.hpp"
#include "shared/controlplane/sign_in_requests.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm::test {
namespace {

namespace fs = std::filesystem;
using devservice::DevService;

// A file that cannot be opened reads as an empty string, so its absence shows up in the checks on
// the content.
std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The mask drops the file type and keeps the permission bits: a folder's 040700 becomes 0700. A
// failed `stat` leaves the zeroed struct, hence 0, which equals neither of the modes the tests
// expect.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// The status of the rejection a coroutine failed with, or 0.
template <class T>
std::int64_t rejectedStatus(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> work) {
    // An `Error` that carries no status gives -1, so a failed connection is mistaken neither for
    // success (0) nor for an answer of the service. Exceptions of other types pass through and
    // fail the test.
    try {
        runCoroutine(executor, std::move(work));
    } catch (const Error& error) {
        return error.status().value_or(-1);
    }
    return 0;
}

// Each test gets a service of its own in a fresh folder and an app side that knows it only through
// the files of that run folder. Service and clients live in one process but talk over HTTPS, so
// encoding, certificates and status codes are all exercised. Time moves for the service alone,
// through `seconds`.
class DevServiceTest : public ::testing::Test {
protected:
    DevServiceTest() {
        DevService::Options options;
        options.runFolder = dir.path() / "run";
        // The service's clock runs with the machine's (the app checks the
        // access's dates against it), moved on by the test where it waits.
        const Date start = Clock::system()->now();
        // `start` is held by value, so the service's time stands still until a test adds to
        // `seconds`: from 12:00:00, `seconds += 5` makes it 12:00:05 however long the test has
        // really run. Delayed answers therefore come exactly when a test asks for them.
        options.now = [this, start] { return start + static_cast<double>(seconds.load()); };
        // Built before the app's side, which takes its resources and trust anchors from the run
        // folder that the service fills.
        service = std::make_unique<DevService>(options);

        // The app's side, as scripts/run sets it up from app.env.
        CoreServices::Options app;
        DevelopmentOverrides overrides;
        overrides.resources = options.runFolder / "resources";
        overrides.trustAnchors = options.runFolder / "trust-anchors.pem";
        app.identity = ProcessIdentity::standard(ProcessRole::app, overrides);
        // Replaces the standard places, so that the app's files land in the test's folder and not
        // in the home of whoever runs the tests.
        app.identity.places = Places::under(dir.path() / "home");
        app.trust = CoreServices::trustFor(app.identity.development);
        services = std::make_unique<CoreServices>(std::move(app));
    }
    // The app's side goes first, while the service it is connected to still exists.
    ~DevServiceTest() override {
        services.reset();
        service.reset();
    }

    // Blocks the test until the coroutine ends on the app's runtime, then hands back its value; a
    // rejection comes out as an exception. Where a rejection is expected, the tests use
    // `rejectedStatus` instead.
    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(services->runtime().executor(), std::move(work));
    }

    // A community client for the device of `token`.
    PimAPI community(const std::string& token) {
        auto pim = std::make_shared<PimServices>();
        pim->executor = services->runtime().executor();
        // A plain pointer into the runtime, and the credentials below capture `this`: the client
        // must not outlive `services`. The tests keep their clients as locals, which die before
        // the fixture.
        pim->timers = &services->runtime().timers();
        // Keeps the given order: the run folder names a single endpoint, so there is nothing to
        // rank and no route to forget.
        pim->orderedEndpoints = [](std::vector<AccessAPI::Endpoint> list)
            -> boost::asio::awaitable<std::vector<AccessAPI::Endpoint>> { co_return list; };
        pim->forgetRoutes = [](const Url&) {};
        // The token is captured by value because callers pass temporaries, as in
        // `community(guest())`. The endpoints are read from the resource folder again at each
        // call.
        pim->credentials = [this, token] {
            return PimCredentials{AccessAPI::loadBootstrap(services->identity().resourceDirectory).endpoints, token};
        };
        // All clients of one test share this photo folder, whichever account they belong to.
        pim->imageCache = PimImageCache::create(
            {services->runtime().executor(), dir.path() / "photos", services->sharedClock()});
        return PimAPI(pim);
    }

    // Each call registers a new device key, so two calls give two separate accounts. The ownership
    // tests depend on that.
    std::string guest() {
        const std::string token = AccessAPI::makeDeviceKey();
        run(AccessAPI::registerGuest(services->requests(), token));
        return token;
    }

    // Declared first and so destroyed last, after the service and the app that keep files in it.
    TempDir dir;
    // Atomic because the service's clock reads it while the test's thread adds to it.
    std::atomic<std::int64_t> seconds{0};
    std::unique_ptr<DevService> service;
    std::unique_ptr<CoreServices> services;
};

TEST_F(DevServiceTest, TheRunFolderHoldsWhatTheAppAndTheNetworkPartNeed) {
    const auto run = dir.path() / "run";
    EXPECT_EQ(modeOf(run), 0700u);
    EXPECT_EQ(modeOf(DevService::nodePlanFile(run)), 0600u) << "it holds the nodes' private keys";
    EXPECT_TRUE(fs::exists(DevService::readyFile(run)));

    const auto bootstrap = AccessAPI::loadBootstrap(run / "resources");
    // Fatal, since the next lines index the first endpoint.
    ASSERT_EQ(bootstrap.endpoints.size(), 1u);
    EXPECT_EQ(bootstrap.endpoints[0].url.text(), service->pinnedEntryPoint());
    EXPECT_TRUE(bootstrap.endpoints[0].certificate);
    EXPECT_EQ(AccessAPI::loadCatalogKey(run / "resources").size(), 32u);

    const std::string environment = readText(DevService::appEnvironmentFile(run));
    // Each name is searched with its "=", so a mere mention does not count. Only the presence of
    // the settings is checked here; the update test below uses two of their values.
    for (const char* name : {"QUILLMERE_RESOURCES=", "QUILLMERE_TRUST_ANCHORS=", "QUILLMERE_WEB_HOST=",
                             "QUILLMERE_FALLBACK_HOST=", "QUILLMERE_HOME=", "FERROWIN_SOCKET=",
                             "QUILLMERE_UPDATE_FEED=", "QUILLMERE_UPDATE_KEY="}) {
        EXPECT_NE(environment.find(name), std::string::npos) << name;
    }

    // The plan read back from disk must equal the one the service holds in memory, node by node
    // and in the same order. The sizes are compared first, as the loop indexes both lists.
    const auto plan = devservice::NodePlan::fromJson(readText(DevService::nodePlanFile(run)));
    ASSERT_EQ(plan.nodes.size(), service->nodes().nodes.size());
    for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
        EXPECT_EQ(plan.nodes[i].address, service->nodes().nodes[i].address);
        EXPECT_EQ(plan.nodes[i].certificate.der, service->nodes().nodes[i].certificate.der);
    }
    // In turn: no node list, an empty list, a node with nothing but an id, and text that is no
    // JSON. Each must end in the project's `Error`; an exception of the JSON parser itself would
    // fail the check.
    for (const char* malformed : {"{}", R"({"nodes":[]})", R"({"nodes":[{"id":"x"}]})", "not json"}) {
        EXPECT_THROW(devservice::NodePlan::fromJson(malformed), Error) << malformed;
    }
}

// The value of `name` in app.env (KEY='value' lines).
std::string environmentValue(const std::string& environment, const std::string& name) {
    // For `KEY='abc'` and the name `KEY`, `start` is 0, `valueStart` is 0 + 3 + 2 = 5 and the
    // closing quote is at 8, which leaves the three characters `abc`. A missing name gives an
    // empty string. The value ends at the first quote, so values must not contain one.
    const auto start = environment.find(name + "='");
    if (start == std::string::npos) return {};
    const auto valueStart = start + name.size() + 2;
    return environment.substr(valueStart, environment.find('\'', valueStart) - valueStart);
}

TEST_F(DevServiceTest, TheUpdateFeedOffersTheNextBuildSignedForTheKeyInAppEnv) {
    const std::string environment = readText(DevService::appEnvironmentFile(dir.path() / "run"));
    UpdateFeedSettings settings;
    settings.feed = *Url::parse(environmentValue(environment, "QUILLMERE_UPDATE_FEED"));
    settings.publicKey = *base64::decode(environmentValue(environment, "QUILLMERE_UPDATE_KEY"));
    // The feed is fetched over HTTPS from the development service, so its client needs the run
    // folder's anchors, which `services` has already loaded.
    settings.anchors = services->trust();
    const UpdateFeed feed(HttpsClient(services->runtime()), settings);
    const SignedUpdate offer = run(feed.check());
    // `requireNewer` reports by throwing. The offer is measured against the version of the running
    // test program, so the feed has to stay ahead of the build it is tested with.
    EXPECT_NO_THROW(update::requireNewer(offer.manifest, update::RunningVersion::own()));
    EXPECT_FALSE(offer.manifest.notes.empty());

    const auto folder = UpdateDownloadFolder::open(dir.path() / "updates");
    const DownloadedPackage package = run(feed.download(offer, folder));
    // The offset of the file's end is its length in bytes, which must be the size that the
    // manifest promised. This moves the descriptor's position, which matters to nothing after it.
    EXPECT_EQ(::lseek(package.descriptor(), 0, SEEK_END), offer.manifest.size);
}

TEST_F(DevServiceTest, DevicesSignInAndGetASignedCatalogOfEveryNode) {
    // This one key serves the guest registration, the configuration and the e-mail sign-in, so
    // that the device ids they return can be compared.
    const std::string token = AccessAPI::makeDeviceKey();
    // The request routine checks the catalog against the run folder's key.
    const auto guest = run(AccessAPI::registerGuest(services->requests(), token));
    // Checked once more by hand, with the key and the catalog from the answer and the machine's
    // clock, to get at the node list.
    const auto catalog = SignedNodeCatalog::verify(guest.catalog, guest.catalogKey, Clock::system()->now(), true, "");
    EXPECT_EQ(catalog.nodes.size(), 3u);
    EXPECT_EQ(run(AccessAPI::loadConfiguration(services->requests(), token)).deviceID, guest.deviceID);
    // A registration sent again resumes the same device.
    EXPECT_EQ(run(AccessAPI::registerGuest(services->requests(), token)).deviceID, guest.deviceID);
    // A fresh key that was never registered: the service must answer 401 and not create a device
    // on the way.
    EXPECT_EQ(rejectedStatus(services->runtime().executor(),
                             AccessAPI::request<AccessConfiguration>(services->requests(), "v1/access/config",
                                                                     AccessAPI::makeDeviceKey())),
              401);

    // E-mail: the fixed code, and only it.
    const auto ask = [&](const std::string& device) {
        AccessAPI::EmailCodeRequest body{"кот@example.org", device, "r1"};
        return run(AccessAPI::request<EmailChallenge>(services->requests(), std::string(AccessAPI::emailRequestPath),
                                                      std::nullopt, json::encodeText(body, AccessAPI::serviceCoder())));
    };
    // Returns the request without running it, unlike `ask`: the caller either runs it for its
    // answer or hands it to `rejectedStatus`.
    const auto login = [&](const EmailChallenge& challenge, const std::string& code, const std::string& device) {
        AccessAPI::EmailLogin body;
        body.challenge = challenge.id;
        body.code = code;
        body.token = device;
        return AccessAPI::request<AccessConfiguration>(services->requests(), std::string(AccessAPI::emailLoginPath),
                                                       std::nullopt, json::encodeText(body, AccessAPI::serviceCoder()));
    };
    const auto challenge = ask(token);
    // A wrong code is refused but does not use up the challenge, since the next line signs in with
    // the same one.
    EXPECT_EQ(rejectedStatus(services->runtime().executor(), login(challenge, "000000", token)), 400);
    const auto signedIn = run(login(challenge, service->signIn().signInCode, token));
    EXPECT_EQ(signedIn.deviceID, guest.deviceID) << "the device keeps its id and moves to the account";
    // A challenge is used once.
    EXPECT_EQ(rejectedStatus(services->runtime().executor(), login(challenge, service->signIn().signInCode, token)),
              400);

    AccessAPI::ReviewLogin review;
    review.username = service->signIn().reviewUsername;
    review.password = "wrong";
    // A new device key, so the review sign-in does not touch the device that has just moved to the
    // e-mail account.
    review.token = AccessAPI::makeDeviceKey();
    // Reads `review` anew at each call, so changing the password in between changes what is sent.
    const auto reviewLogin = [&] {
        return AccessAPI::request<AccessConfiguration>(services->requests(), std::string(AccessAPI::reviewLoginPath),
                                                       std::nullopt, json::encodeText(review, AccessAPI::serviceCoder()));
    };
    // A wrong password gives 401, whereas a wrong e-mail code gives 400.
    EXPECT_EQ(rejectedStatus(services->runtime().executor(), reviewLogin()), 401);
    review.password = service->signIn().reviewPassword;
    EXPECT_FALSE(run(reviewLogin()).deviceID.empty());
}

// The personal link to the web account page.
struct WebLinkAnswer {
    std::string url;
    static constexpr auto jsonFields() { return std::tuple{json::field("url", &WebLinkAnswer::url)}; }
};

TEST_F(DevServiceTest, TheBillingAccountListsItsDevicesAndLinksToTheWebAccountPage) {
    const std::string first = guest();
    const auto account = run(AccessAPI::request<PimBillingAccount>(services->requests(), "v1/access/billing", first));
    EXPECT_GT(account.deviceLimit, 0);
    // Only the device that asks is listed. The check is fatal because the next line indexes it.
    ASSERT_EQ(account.devices.size(), 1u);
    EXPECT_FALSE(account.devices[0].revoked);
    // Strictly greater, so a new account has traffic left even after what is reserved.
    EXPECT_GT(account.traffic.limitBytes, account.traffic.usedBytes + account.traffic.reservedBytes);
    ASSERT_TRUE(iso8601::parse(account.expiresAt));

    const auto link = run(AccessAPI::request<WebLinkAnswer>(services->requests(), "v1/access/billing/web-link", first,
                                                            std::string("{}")));
    // On the web host the app is given (the pinned entry point), naming the
    // account and never the device's token.
    EXPECT_EQ(link.url.rfind(service->pinnedEntryPoint() + "account?account=u", 0), 0u) << link.url;
    EXPECT_EQ(link.url.find(first), std::string::npos);
    EXPECT_EQ(rejectedStatus(services->runtime().executor(),
                             AccessAPI::request<WebLinkAnswer>(services->requests(), "v1/access/billing/web-link",
                                                               AccessAPI::makeDeviceKey(), std::string("{}"))),
              401);
}

TEST_F(DevServiceTest, TheFeedPagesThroughEverySeededPostOnceWithTheirPhotos) {
    const PimAPI api = community(guest());
    // Collects the ids over all pages: a repeated id fails at its insert, and a skipped one shows
    // in the final count.
    std::set<std::string> seen;
    std::string before;
    std::vector<std::string> categories;
    // The bound ends the test even if the service never stopped handing out a next page. Normally
    // the loop leaves at the page whose `next` is empty.
    for (int page = 0; page < 10; ++page) {
        PimQuery query = {{"q", ""}, {"mood", "Все"}};
        // The first request carries no cursor; each later one passes the `next` of the page before
        // it.
        if (!before.empty()) query.emplace_back("before", before);
        const auto feed = run(api.request<PimFeedResponse>("posts", "GET", std::nullopt, query));
        EXPECT_LE(feed.posts.size(), devservice::CommunityStore::pageSize);
        for (const auto& post : feed.posts) EXPECT_TRUE(seen.insert(post.id).second) << "twice: " << post.id;
        // The categories are optional in an answer, so the last list received is kept for the
        // filter check below.
        if (feed.categories) categories = *feed.categories;
        if (feed.next.empty()) break;
        before = feed.next;
    }
    // With the duplicate check above, this shows that paging neither repeats nor loses a seeded
    // post.
    EXPECT_EQ(seen.size(), 36u);
    ASSERT_FALSE(categories.empty());

    // Must not be empty, or the loop below would pass without checking a single post.
    const auto sleepy = run(api.request<PimFeedResponse>("posts", "GET", std::nullopt, {{"mood", categories[0]}}));
    ASSERT_FALSE(sleepy.posts.empty());
    for (const auto& post : sleepy.posts) EXPECT_EQ(post.mood, categories[0]);

    const auto credentials = api.credentials();
    // The set is sorted, so this is the post with the smallest id. The photo is fetched through
    // the community client's own image routine and must really decode as a JPEG.
    const Bytes photo = run(api.loadImageData("posts/" + *seen.begin() + "/image", credentials.endpoints,
                                              credentials.token));
    QImage image;
    EXPECT_TRUE(image.loadFromData(photo.data(), static_cast<int>(photo.size()), "JPG"));
    // The longer side counts, so both upright and wide pictures qualify.
    EXPECT_GE(std::max(image.width(), image.height()), 900);
}

TEST_F(DevServiceTest, LikesPostsCommentsAndProfilesBelongToTheAccount) {
    const std::string token = guest();
    const PimAPI api = community(token);
    const auto first = run(api.request<PimFeedResponse>("posts", "GET")).posts.front();
    const auto liked = run(api.request<CommunityPost>("posts/" + first.id + "/like", "POST", json::Json{{"liked", true}}));
    EXPECT_TRUE(liked.liked);
    // Compared with the count read before the like, so the number of likes a post is seeded with
    // does not matter.
    EXPECT_EQ(liked.likeCount, first.likeCount + 1);
    const auto likedList = run(api.request<PimFeedResponse>("posts", "GET", std::nullopt, {{"liked", "1"}}));
    // The account is new and has liked one post, so the list must hold that one alone.
    ASSERT_EQ(likedList.posts.size(), 1u);
    EXPECT_EQ(likedList.posts[0].id, first.id);

    // Publishing twice with one request id makes one post, the account's own.
    QImage picture(64, 48, QImage::Format_RGB32);
    // A new `QImage` has undefined pixels until it is filled.
    picture.fill(Qt::darkCyan);
    QByteArray jpeg;
    QBuffer buffer(&jpeg);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "JPG");
    const Bytes bytes(jpeg.begin(), jpeg.end());
    const auto post = run(api.publishPost(bytes, "Мурзик", "Первый снимок", "Сонные", "request-1"));
    // A repeat with the same request id returns the first post's id, as when an app sends again
    // after a lost answer. The list of the account's own posts below, still one long, confirms
    // that no second post was stored.
    EXPECT_EQ(run(api.publishPost(bytes, "Мурзик", "Первый снимок", "Сонные", "request-1")).id, post.id);
    EXPECT_TRUE(post.mine);
    const auto mine = run(api.request<PimFeedResponse>("posts", "GET", std::nullopt, {{"mine", "1"}}));
    ASSERT_EQ(mine.posts.size(), 1u);

    const auto comment = run(api.request<CommunityComment>("posts/" + post.id + "/comments", "POST",
                                                           json::Json{{"text", "Красавец"}}));
    EXPECT_TRUE(comment.mine);
    EXPECT_EQ(run(api.request<PimCommentsResponse>("posts/" + post.id + "/comments", "GET")).comments.size(), 1u);
    // Another account may neither delete it nor see it as its own.
    const PimAPI other = community(guest());
    EXPECT_EQ(rejectedStatus(services->runtime().executor(),
                             other.request<PimOK>("posts/" + post.id + "/delete", "POST", json::Json::object())),
              403);
    // Looks at the first entry of the feed, so the check rests on new posts being put at the
    // front.
    EXPECT_FALSE(run(other.request<PimFeedResponse>("posts", "GET")).posts.front().mine);

    auto profile = run(api.request<PimProfileResponse>("profile", "GET")).profile;
    // An account has a user name before anyone sets one.
    EXPECT_FALSE(profile.username.empty());
    const auto changed = run(api.request<PimProfile>(
        "profile", "POST", json::Json{{"username", "murzik_fan"}, {"displayName", "Аня"}, {"bio", "Котики"}}));
    EXPECT_EQ(changed.displayName, "Аня");
    // The name is already taken by the first account, so this is a bad request (400), not a
    // missing right (403).
    EXPECT_EQ(rejectedStatus(services->runtime().executor(),
                             other.request<PimProfile>("profile", "POST",
                                                       json::Json{{"username", "murzik_fan"}, {"displayName", "Я"},
                                                                  {"bio", ""}})),
              400)
        << "a user name is one account's";

    // Deleting the account takes its posts along.
    run(AccessAPI::request<AccessAPI::Ack>(services->requests(), std::string(AccessAPI::deleteAccountPath), token,
                                           json::encodeText(AccessAPI::AccountDeletion{}, AccessAPI::serviceCoder())));
    // Read as the other account, because the first one has just been deleted. Its post must no
    // longer lead the feed.
    const auto after = run(other.request<PimFeedResponse>("posts", "GET"));
    EXPECT_NE(after.posts.front().id, post.id);
}

TEST_F(DevServiceTest, SupportAnswersEachMessageAFewSecondsLater) {
    const PimAPI api = community(guest());
    struct Sent {
        std::string id;
        static constexpr auto jsonFields() { return std::tuple{json::field("id", &Sent::id)}; }
    };
    struct Unread {
        std::int64_t count = 0;
        std::string lastID;
        static constexpr auto jsonFields() {
            return std::tuple{json::field("count", &Unread::count), json::field("lastID", &Unread::lastID)};
        }
    };
    // Uses `send` rather than `request` to get the raw text, so the test can look into the JSON
    // without a type for the whole thread.
    const auto page = [&](PimQuery query = {}) {
        const auto text = run(api.send("support", "GET", std::nullopt, "application/json", std::move(query), false,
                                        api.credentials().endpoints, api.credentials().token));
        return json::parse(text);
    };
    EXPECT_EQ(page()["messages"].size(), 1u) << "the greeting";
    EXPECT_EQ(run(api.request<Unread>("support/unread", "GET")).count, 0) << "the greeting needs no notice";

    run(api.request<Sent>("support", "POST",
                                json::Json{{"requestID", "a"}, {"text", "Не подключается"}, {"image", ""}}));
    // The same request id again is the same message.
    run(api.request<Sent>("support", "POST",
                                json::Json{{"requestID", "a"}, {"text", "Не подключается"}, {"image", ""}}));
    auto messages = page()["messages"];
    // The greeting and one user message: the repeat added nothing. The support's answer is not
    // there either, since the service's clock has not moved.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1]["sender"], "user");
    // The account's own message does not count as unread.
    EXPECT_EQ(run(api.request<Unread>("support/unread", "GET")).count, 0);

    // Moves the service's clock past the delay of the answer, with no real waiting.
    seconds += 5;
    // "after" asks only for what follows the given message, so the answer comes alone. The id is
    // copied into the query before `messages` is replaced by the result.
    messages = page({{"after", messages[1]["id"].get<std::string>()}})["messages"];
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0]["sender"], "support");
    const auto unread = run(api.request<Unread>("support/unread", "GET"));
    EXPECT_EQ(unread.count, 1);
    EXPECT_EQ(unread.lastID, messages[0]["id"]);
    // Marks the thread as read up to this id, the newest message, which brings the count back to
    // 0.
    run(api.request<PimOK>("support/read", "POST", json::Json{{"id", unread.lastID}}));
    EXPECT_EQ(run(api.request<Unread>("support/unread", "GET")).count, 0);

    // Pages of 20: the newest page first, then the older ones before it.
    for (int i = 0; i < 15; ++i) {
        // Every request id differs, from "m0" to "m14"; with equal ids the messages would be
        // folded into one, as above.
        run(api.request<Sent>("support", "POST",
                                    json::Json{{"requestID", "m" + std::to_string(i)}, {"text", "ещё"}, {"image", ""}}));
    }
    // Makes all 15 answers due. The thread now holds the 3 messages from before, 15 new ones and
    // 15 answers: 33 in all.
    seconds += 5;
    const auto newest = page();
    EXPECT_EQ(newest["messages"].size(), 20u);
    EXPECT_TRUE(newest["more"].get<bool>());
    // A page lists its messages oldest first, so its first entry is the cursor for the older ones.
    // 33 - 20 = 13 remain, and `more` is false because they reach back to the greeting.
    const auto older = page({{"before", newest["messages"][0]["id"].get<std::string>()}});
    EXPECT_EQ(older["messages"].size(), 33u - 20u);
    EXPECT_FALSE(older["more"].get<bool>());
}

}  // namespace
}  // namespace qm::test

namespace qm::test {
namespace {

struct LinkTicket {
    std::string ticket;
    Bytes qrPNG;
    Date expiresAt;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("ticket", &LinkTicket::ticket), json::field("qrPNG", &LinkTicket::qrPNG),
                          json::field("expiresAt", &LinkTicket::expiresAt)};
    }
};
// The poll's answer while the ticket waits. Once the ticket is approved, the same path answers
// with an access configuration instead, so the test picks the type to decode by the state it
// expects.
struct LinkStatus {
    std::string status;
    static constexpr auto jsonFields() { return std::tuple{json::field("status", &LinkStatus::status)}; }
};
// The amount is in whole kopecks, so no rounding enters: 125'000 is 1250 roubles. `qrSrc` is a
// text whose part after the last comma is the picture in Base64.
struct Bonuses {
    std::int64_t availableKopecks = 0;
    std::string url;
    std::string qrSrc;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("availableKopecks", &Bonuses::availableKopecks), json::field("url", &Bonuses::url),
                          json::field("qrSrc", &Bonuses::qrSrc)};
    }
};

TEST_F(DevServiceTest, ALinkTicketShowsAQRCodeAndIsApprovedAFewSecondsLater) {
    const std::string token = AccessAPI::makeDeviceKey();
    // Polling and cancelling send the ticket together with the device key it was started for.
    const auto body = [&](const std::string& ticket) {
        return json::Json{{"ticket", ticket}, {"token", token}}.dump();
    };
    const auto start = [&] {
        return run(AccessAPI::request<LinkTicket>(services->requests(), "v1/auth/device-link/start", std::nullopt,
                                                  json::Json{{"token", token}, {"platform", "macOS"}}.dump()));
    };
    const LinkTicket ticket = start();
    const QImage picture = QImage::fromData(QByteArray(reinterpret_cast<const char*>(ticket.qrPNG.data()),
                                                       qsizetype(ticket.qrPNG.size())));
    // A null image means that the bytes did not decode as a picture; its width and height would
    // both be 0 and pass the square check below.
    ASSERT_FALSE(picture.isNull());
    EXPECT_EQ(picture.width(), picture.height());
    EXPECT_LT(ticket.qrPNG.size(), 40'000u);
    // The ticket lasts five minutes by the service's clock, which stands still, while the
    // machine's runs on. Checked two seconds after the start, the difference is 298, and the
    // tolerance of 5 absorbs such a lag.
    EXPECT_NEAR(ticket.expiresAt.unixSeconds() - Clock::system()->now().unixSeconds(), 300, 5);

    EXPECT_EQ(run(AccessAPI::request<LinkStatus>(services->requests(), "v1/auth/device-link/poll", std::nullopt,
                                                 body(ticket.ticket)))
                  .status,
              "waiting");
    // Takes the service's clock past the approval; the next poll with the same ticket gets the
    // configuration.
    seconds += 10;
    // The approval is an access configuration that passes the app's checks.
    const auto linked = run(AccessAPI::request<AccessConfiguration>(services->requests(), "v1/auth/device-link/poll",
                                                                    std::nullopt, body(ticket.ticket)));
    EXPECT_FALSE(linked.deviceID.empty());
    // The key that started the ticket is now a registered device's key and gives the same device
    // id when used directly.
    EXPECT_EQ(run(AccessAPI::loadConfiguration(services->requests(), token)).deviceID, linked.deviceID);

    // A cancelled ticket is gone.
    const LinkTicket second = start();
    run(AccessAPI::request<std::optional<AccessAPI::Ack>>(services->requests(), "v1/auth/device-link/cancel",
                                                          std::nullopt, body(second.ticket)));
    EXPECT_EQ(rejectedStatus(services->runtime().executor(),
                             AccessAPI::request<LinkStatus>(services->requests(), "v1/auth/device-link/poll",
                                                            std::nullopt, body(second.ticket))),
              404);

    // The linked account's bonuses, with the invitation's QR code.
    const auto bonuses = run(AccessAPI::request<Bonuses>(services->requests(), "v1/customer/bonuses", token));
    EXPECT_EQ(bonuses.availableKopecks, 125'000);
    EXPECT_FALSE(bonuses.url.empty());
    const auto comma = bonuses.qrSrc.rfind(',');
    // Fatal, because `npos + 1` wraps to 0 and the whole text, header included, would be decoded.
    ASSERT_NE(comma, std::string::npos);
    // The Base64 alphabet has no comma, so the last comma is sure to end the header, as in
    // `data:image/png;base64,...`.
    const auto qr = QByteArray::fromBase64(QByteArray::fromStdString(bonuses.qrSrc.substr(comma + 1)));
    EXPECT_FALSE(QImage::fromData(qr).isNull());
}

}  // namespace
}  // namespace qm::test
