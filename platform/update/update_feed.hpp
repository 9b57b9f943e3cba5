#pragma once

// The self-updater's feed and download, Qt-free:
//
//     qm::UpdateFeed feed(qm::HttpsClient(runtime), settings);
//     qm::SignedUpdate offer = co_await feed.check();          // verified
//     qm::update::requireNewer(offer.manifest, qm::update::RunningVersion::own());
//     auto folder = qm::UpdateDownloadFolder::open(cacheDir / "updates");
//     qm::DownloadedPackage package = co_await feed.download(offer, folder, progress);
//     installer(package.descriptor(), offer);                   // an open file, never a path
//
// The feed is one small HTTPS answer (the signed envelope of
// update_manifest.hpp) fetched with short time-outs and a cap of
// maxFeedBytes. The package streams into a file of the private download
// folder, each piece counted and hashed as it comes, so more than the signed
// size is never written; once the whole has the signed size and SHA-256 the
// file is opened read-only and its name removed: the caller holds the
// package only as that descriptor. Any failure (the network, the server, a
// refusal, a full disk) removes the partial file and throws an OstaError
// with a Russian text; a cancellation throws the cancellation error, with the
// partial file removed as well.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <sys/types.h>

#include "platform/core/bytes.hpp"
#include "platform/core/url.hpp"
#include "platform/net/https_client.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/update/update_manifest.hpp"

namespace qm {

namespace update {
inline constexpr std::string_view checkFailedText =
    "Не удалось проверить обновления. Проверьте подключение к интернету и попробуйте ещё раз.";
inline constexpr std::string_view downloadFailedText =
    "Не удалось загрузить обновление. Проверьте подключение к интернету и попробуйте ещё раз.";
inline constexpr std::string_view timedOutText = "Сервер обновлений не ответил вовремя. Попробуйте ещё раз позже.";
inline constexpr std::string_view serverErrorText = "Сервер обновлений сейчас недоступен. Попробуйте ещё раз позже.";
inline constexpr std::string_view diskFullText = "Не хватает места на диске, чтобы загрузить обновление.";
inline constexpr std::string_view saveFailedText = "Не удалось сохранить загруженное обновление.";
}  // namespace update

// A verified offer: the manifest and the feed's two Base64 texts, which the
// root helper checks again itself.
struct SignedUpdate {
    UpdateManifest manifest;
    std::string manifestBase64;
    std::string signatureBase64;
};

struct UpdateFeedSettings {
    Url feed;
    // The raw 32-byte Ed25519 key every manifest must be signed for.
    Bytes publicKey;
    // The roots the feed's and the package's servers must chain to.
    TrustAnchors anchors = TrustAnchors::machine();
    // Seconds.
    double feedIdleTimeout = 15;
    double feedTotalTimeout = 30;
    double downloadIdleTimeout = 30;
    double downloadTotalTimeout = 60 * 60;
};

// A private folder (0700, the user's own, no link) for downloads. Opening it
// removes whatever an earlier run left inside.
class UpdateDownloadFolder {
public:
    // How the download writes to its file (::write by default): a seam for
    // tests, which make it fail as a full disk would.
    using Writer = std::function<ssize_t(int descriptor, const void* data, std::size_t size)>;

    // Throws an Error of the file domain when the folder cannot be made or
    // is not private.
    static UpdateDownloadFolder open(const std::filesystem::path& path, Writer writer = {});

    const std::filesystem::path& path() const noexcept { return path_; }
    const Writer& writer() const noexcept { return writer_; }

private:
    std::filesystem::path path_;
    Writer writer_;
};

// The verified package: a read-only descriptor at its start, its file's name
// already gone (none: -1). Closed with the object.
class DownloadedPackage {
public:
    DownloadedPackage() noexcept = default;
    explicit DownloadedPackage(int descriptor) noexcept : descriptor_(descriptor) {}
    DownloadedPackage(DownloadedPackage&& other) noexcept : descriptor_(std::exchange(other.descriptor_, -1)) {}
    DownloadedPackage& operator=(DownloadedPackage&& other) noexcept;
    DownloadedPackage(const DownloadedPackage&) = delete;
    DownloadedPackage& operator=(const DownloadedPackage&) = delete;
    ~DownloadedPackage();

    int descriptor() const noexcept { return descriptor_; }

private:
    int descriptor_ = -1;
};

class UpdateFeed {
public:
    // Bytes received so far and the signed size; called on the download's
    // strand (not the caller's executor) as pieces arrive.
    using Progress = std::function<void(std::int64_t received, std::int64_t total)>;

    UpdateFeed(HttpsClient client, UpdateFeedSettings settings);

    // Fetches and verifies the feed's offer (not yet compared with the
    // running version: see update::requireNewer).
    boost::asio::awaitable<SignedUpdate> check() const;
    // Downloads and checks the offer's package into `folder`.
    boost::asio::awaitable<DownloadedPackage> download(const SignedUpdate& offer, const UpdateDownloadFolder& folder,
                                                       Progress progress = {}) const;

private:
    HttpsClient client_;
    UpdateFeedSettings settings_;
};

}  // namespace qm
