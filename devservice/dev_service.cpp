/*
 * Builds the service side of a development run inside one constructor. It makes the run folder,
 * opens two listeners on one control plane, builds a context from their addresses, installs the
 * route groups that share this context, publishes an update, and then writes the files other
 * processes read. The order matters, since each step uses what the earlier ones left in the
 * members. Failures are thrown as Error.
 */
#include "devservice/dev_service.hpp"

#include <unistd.h>

#include <cstring>

#include "devservice/routes/access_routes.hpp"
#include "devservice/routes/community_routes.hpp"
#include "devservice/routes/device_link_routes.hpp"
#include "devservice/routes/report_routes.hpp"
#include "devservice/routes/support_routes.hpp"
#include "devservice/routes/web_routes.hpp"
#include "platform/core/error.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/store/atomic_file.hpp"
#include "platform/update/update_manifest.hpp"

namespace qm::devservice {
namespace {

constexpr std::string_view errorDomain = "com.quillmere.devservice";

// Takes a positive errno value. The atomicfile calls return it negated, so callers flip the sign:
// a status of -13 arrives as 13 and reads "Permission denied".
[[noreturn]] void fail(const std::string& what, int code) {
    throw Error(std::string(errorDomain), code, what + ": " + std::strerror(code));
}

// A private directory of this user's (made when missing).
void ensurePrivate(const std::filesystem::path& directory) {
    if (const int status = atomicfile::ensureDirectory(directory, 0700, true); status != 0) {
        fail("cannot make " + directory.string(), -status);
    }
}

// Writes `text` as the file `name` of `directory`, atomically, with `mode`.
void writeFile(const std::filesystem::path& directory, const std::string& name, const std::string& text,
               mode_t mode) {
    const int fd = atomicfile::openPrivateDirectory(directory);
    if (fd < 0) fail("cannot open " + directory.string(), -fd);
    // The status is kept until the descriptor is closed, because fail throws and would skip the
    // close.
    const int status = atomicfile::replaceFileAt(fd, name, toBytes(text), mode);
    ::close(fd);
    if (status != 0) fail("cannot write " + (directory / name).string(), -status);
}

// A value for a line of app.env, quoted for the shell.
std::string quoted(const std::string& value) {
    // Nothing is special to the shell inside single quotes except the quote itself, so each one
    // closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty
    // value gives ''.
    std::string out = "'";
    for (char c : value) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

}  // namespace

// These helpers are static so that the network command finds the same paths without a DevService.
// writeRunFolder spells app.env, nodes.json and service.json itself, so a rename must be made in
// both places.
std::filesystem::path DevService::appEnvironmentFile(const std::filesystem::path& runFolder) {
    return runFolder / "app.env";
}
std::filesystem::path DevService::nodePlanFile(const std::filesystem::path& runFolder) {
    return runFolder / "nodes.json";
}
std::filesystem::path DevService::readyFile(const std::filesystem::path& runFolder) {
    return runFolder / "service.json";
}
std::filesystem::path DevService::daemonSocket(const std::filesystem::path& runFolder) {
    return runFolder / "ferrowin.sock";
}

namespace {
DevService::Options withClock(DevService::Options options) {
    // Runs in the first member initializer, because community_ calls options_.now() during
    // construction and an empty std::function would throw there.
    if (!options.now) options.now = [] { return Clock::system()->now(); };
    return options;
}
}  // namespace

DevService::DevService(Options options)
    : options_(withClock(std::move(options))),
      keys_(ServiceKeys::make()),
      nodes_(NodePlan::make()),
      accounts_(options_.accounts),
      community_(options_.now()) {
    // The folder's path is written into app.env, where a relative one would change its meaning
    // with the reader's working directory.
    if (!options_.runFolder.is_absolute()) {
        throw Error(std::string(errorDomain), EINVAL, "the run folder must be an absolute path");
    }
    ensurePrivate(options_.runFolder);

    plane_ = std::make_unique<test::FakeControlPlane>();
    // The service runs for hours: it keeps no requests, it logs them.
    plane_->recordRequests(false);
    plane_->observe([log = options_.log](const ReceivedRequest& request, const FakeReply& reply) {
        // Paths only: tokens and bodies never go to the log.
        if (log) log(request.method + " " + request.path() + " " + std::to_string(reply.status));
    });
    // Both listeners must be open before the context is built, which asks them for the directory
    // URL and the pinned authority.
    pinned_ = &plane_->listen("127.0.0.1", keys_.pinnedEntry);
    directory_ = &plane_->listen("127.0.0.2", keys_.directoryEntry);

    context_ = std::make_unique<ServiceContext>(ServiceContext{
        accounts_, keys_, nodes_, options_.runFolder, options_.now,
        [log = options_.log](const std::string& line) {
            if (log) log(line);
        },
        {directoryEntryPoint()}, [this](const std::string& accountID) {
            // Walks groups_ at the time of the call, so it also reaches the groups pushed after
            // this context was made.
            for (auto& group : groups_) group->forget(accountID);
        },
        pinned_->authority()});
    // The areas of the API, one group each (routes/route_group.hpp).
    groups_.push_back(std::make_unique<AccessRoutes>(*context_));
    groups_.push_back(std::make_unique<SignInRoutes>(*context_));
    groups_.push_back(std::make_unique<BillingRoutes>(*context_));
    groups_.push_back(std::make_unique<ReportRoutes>(*context_));
    groups_.push_back(std::make_unique<CommunityRoutes>(*context_, community_));
    groups_.push_back(std::make_unique<SupportRoutes>(*context_));
    groups_.push_back(std::make_unique<WebRoutes>(*context_));
    groups_.push_back(std::make_unique<DeviceLinkRoutes>(*context_));
    for (auto& group : groups_) group->install(*plane_);
    // Must come before writeRunFolder, which reads the feed's URL and key through updates_, still
    // null until here.
    publishUpdate();

    writeRunFolder();
}

DevService::~DevService() = default;

std::string DevService::pinnedEntryPoint() const { return pinned_->url("/"); }
std::string DevService::directoryEntryPoint() const { return directory_->url("/"); }

void DevService::publishUpdate() {
    // A package-sized stand-in (the development build's installer only
    // records it), offered as the next build of the running version.
    const auto running = update::RunningVersion::own();
    updates_ = std::make_unique<test::FakeUpdateFeed>(*plane_, *pinned_);
    // The build number is what moves up: a running 1.4.0 with build 41 is offered 1.4.0+dev1 with
    // build 42.
    updates_->publish({running.version + "+dev1", running.build + 1,
                       test::FakeUpdateFeed::standInPackage(3 * 1024 * 1024),
                       "Сборка для разработки: обновление с сервиса разработки.\n"
                       "Проверяет загрузку, подпись и перезапуск."});
}

// Makes the subfolders first, because writeFile opens a directory but does not create it. A failed
// write throws, so the later files, service.json last of all, are not written.
void DevService::writeRunFolder() {
    const auto& folder = options_.runFolder;
    const auto resources = folder / "resources";
    ensurePrivate(resources);
    ensurePrivate(folder / "logs");
    ensurePrivate(folder / "home");

    // Only the pinned listener is listed as an endpoint. For the other one the app gets the
    // discovery key instead of an address.
    json::Json endpoint{{"url", pinnedEntryPoint()}, {"certificate", base64::encode(keys_.pinnedEntry.leafDer)}};
    json::Json control{{"endpoints", json::Json::array({endpoint})},
                       {"discoveryKey", base64::encode(keys_.directoryKey.publicKey)}};
    writeFile(resources, "Control.json", control.dump(2) + "\n", 0644);
    writeFile(resources, "catalog-public.key", toString(keys_.catalog.publicKey()), 0644);
    // The build's other resources (the browser bridge's country tables), so
    // the app finds everything it would find beside itself.
    std::error_code ec;
    // With the error code, a missing directory gives false instead of an exception, and the run
    // goes on without the links.
    if (!options_.buildResources.empty() && std::filesystem::is_directory(options_.buildResources, ec)) {
        for (const auto& entry : std::filesystem::directory_iterator(options_.buildResources, ec)) {
            const auto name = entry.path().filename();
            // These two were just written for this run; without the skip they would be replaced by
            // links to the build's copies.
            if (name == "Control.json" || name == "catalog-public.key") continue;
            // A link left from an earlier start has to go first, since create_symlink fails on an
            // existing name.
            std::filesystem::remove(resources / name, ec);
            // The target is made absolute because a relative one would be resolved from the
            // resources folder, not from the working directory.
            std::filesystem::create_symlink(std::filesystem::absolute(entry.path()), resources / name, ec);
        }
    }

    writeFile(folder, "trust-anchors.pem", keys_.authority.certificatePem, 0644);
    writeFile(folder, "nodes.json", nodes_.toJson() + "\n", 0600);

    const std::string& webHost = context_->webHost;
    std::string environment;
    environment += "QUILLMERE_RESOURCES=" + quoted(resources.string()) + "\n";
    environment += "QUILLMERE_TRUST_ANCHORS=" + quoted((folder / "trust-anchors.pem").string()) + "\n";
    environment += "QUILLMERE_WEB_HOST=" + quoted(webHost) + "\n";
    environment += "QUILLMERE_FALLBACK_HOST=" + quoted(directory_->address()) + "\n";
    environment += "QUILLMERE_HOME=" + quoted((folder / "home").string()) + "\n";
    environment += "FERROWIN_SOCKET=" + quoted(daemonSocket(folder).string()) + "\n";
    environment += "QUILLMERE_UPDATE_FEED=" + quoted(updates_->feedUrl()) + "\n";
    environment += "QUILLMERE_UPDATE_KEY=" + quoted(base64::encode(updates_->keys().publicKey)) + "\n";
    writeFile(folder, "app.env", environment, 0644);

    const auto& signIn = accounts_.settings();
    // The sign-in values are read back from accounts_, so the file shows the settings the service
    // holds.
    json::Json ready{{"pid", static_cast<std::int64_t>(::getpid())},
                     {"entryPoints", json::Json::array({pinnedEntryPoint(), directoryEntryPoint()})},
                     {"signInCode", signIn.signInCode},
                     {"reviewUsername", signIn.reviewUsername},
                     {"reviewPassword", signIn.reviewPassword},
                     {"posts", community_.postCount()}};
    writeFile(folder, "service.json", ready.dump(2) + "\n", 0644);
}

}  // namespace qm::devservice
