/*
 * Fetches the signed update manifest over HTTPS and downloads the package it describes into a
 * private folder. check() yields the offer that download() takes, and the folder has to be opened
 * before that. During a download each piece of the body goes through the digest and then into a
 * partial file, both held in one state shared with the body sink. Only a complete download is
 * handed over, as a read-only descriptor to a file that no longer has a name. Failed exchanges are
 * turned into texts for the user, apart from cancellation.
 */
#include "platform/update/update_feed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

[[noreturn]] void refuse(std::string_view text) { throw OstaError::message(std::string(text)); }

// What the user reads for a failed exchange: cancellation and our own
// refusals pass as they are.
[[noreturn]] void rethrowForUser(const Error& error, std::string_view otherwise) {
    // Without this a specific refusal, such as the one for a full disk, would be replaced by the
    // general text in otherwise.
    if (error.isCancellation() || error.domain() == OstaError::domain) throw error;
    if (error.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::timedOut))) refuse(update::timedOutText);
    refuse(otherwise);
}

// Settings common to both exchanges. Going over the cap is not handled here: each caller has to
// look at bodyTooLarge once the response is there.
HttpsRequest requestFor(const Url& url, const TrustAnchors& anchors, double idle, double total, std::size_t cap) {
    HttpsRequest request(url);
    request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
    request.idleTimeout = idle;
    request.totalTimeout = total;
    request.trust = TrustPolicy::system(url.host(), anchors);
    request.maxBodyBytes = cap;
    request.refuseClientCertificateRequest = true;
    return request;
}

// The partial download: a file of the private folder that is removed unless
// it was handed over whole.
class PartialFile {
public:
    explicit PartialFile(const UpdateDownloadFolder& folder)
        : path_(folder.path() / "quillmere-update.deb.part"), writer_(folder.writer()) {
        ::unlink(path_.c_str());
        // O_EXCL fails on an existing name, so the unlink has to come first or a leftover would
        // block the download. Together with O_NOFOLLOW it ensures that the file written to is a
        // new one, not the target of a link.
        descriptor_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (descriptor_ < 0) failWrite(errno);
    }
    ~PartialFile() { discard(); }

    // Closes and removes the file now, unless it was handed over.
    void discard() {
        if (descriptor_ >= 0) ::close(descriptor_);
        descriptor_ = -1;
        if (!handedOver_) ::unlink(path_.c_str());
        // Also marks a removed file as done, so the destructor's later call does nothing. The
        // state may live on in the sink, and a second unlink could then hit the file of a newer
        // download with the same name.
        handedOver_ = true;
    }

    // Loops because a write may take only part of the piece. A custom writer has to follow
    // write(2): the count taken, or a negative value with errno set.
    void write(std::string_view piece) {
        while (!piece.empty()) {
            const ssize_t put = writer_ ? writer_(descriptor_, piece.data(), piece.size())
                                        : ::write(descriptor_, piece.data(), piece.size());
            if (put < 0 && errno == EINTR) continue;
            // Zero bytes taken is treated as a full disk; retrying it could loop forever.
            if (put <= 0) failWrite(put < 0 ? errno : ENOSPC);
            piece.remove_prefix(static_cast<std::size_t>(put));
        }
    }

    // The whole package, read-only, with its name removed.
    DownloadedPackage handOver() {
        // Write errors the system held back can surface here, while the file can still be refused.
        if (::fsync(descriptor_) != 0) failWrite(errno);
        // The second open goes by name and so has to precede the unlink. After that the data lives
        // as long as a descriptor is open, and the package owns this one.
        const int readable = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
        if (readable < 0) failWrite(errno);
        DownloadedPackage package(readable);
        ::unlink(path_.c_str());
        handedOver_ = true;
        return package;
    }

private:
    [[noreturn]] static void failWrite(int error) {
        // An exhausted quota reads the same to the user as a full disk.
        if (error == ENOSPC || error == EDQUOT) refuse(update::diskFullText);
        refuse(update::saveFailedText);
    }

    std::filesystem::path path_;
    UpdateDownloadFolder::Writer writer_;
    int descriptor_ = -1;
    bool handedOver_ = false;
};

}  // namespace

// Makes the folder if needed, checks that it belongs to the user, closes it to others and empties
// it. As everything inside is deleted, it must not be called while a download into the same folder
// is running.
UpdateDownloadFolder UpdateDownloadFolder::open(const std::filesystem::path& path, Writer writer) {
    std::error_code ec;
    // The error is not looked at, because a missing parent makes the mkdir below fail and be
    // reported.
    std::filesystem::create_directories(path.parent_path(), ec);
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        throw fileError(errno, "Cannot make the update folder " + path.string());
    }
    struct stat status {};
    // lstat does not follow a symbolic link, so a link in place of the folder fails the directory
    // check below.
    if (::lstat(path.c_str(), &status) != 0) throw fileError(errno, "Cannot read the update folder " + path.string());
    if (!S_ISDIR(status.st_mode) || status.st_uid != ::geteuid()) {
        throw fileError(EPERM, "The update folder is not the user's own: " + path.string());
    }
    // Tightens a folder that existed before: mode 0755 leaves 0055 under the mask and is set to
    // 0700.
    if ((status.st_mode & 0077) != 0 && ::chmod(path.c_str(), 0700) != 0) {
        throw fileError(errno, "Cannot make the update folder private: " + path.string());
    }
    // Leftovers of a run that ended mid-download.
    for (const auto& entry : std::filesystem::directory_iterator(path, ec)) {
        // An entry that cannot be removed is left behind and does not stop the update.
        std::error_code ignored;
        std::filesystem::remove_all(entry.path(), ignored);
    }
    UpdateDownloadFolder folder;
    folder.path_ = path;
    folder.writer_ = std::move(writer);
    return folder;
}

DownloadedPackage& DownloadedPackage::operator=(DownloadedPackage&& other) noexcept {
    if (this != &other) {
        if (descriptor_ >= 0) ::close(descriptor_);
        // Leaves -1 in the source, so the descriptor has one owner and is closed once.
        descriptor_ = std::exchange(other.descriptor_, -1);
    }
    return *this;
}

DownloadedPackage::~DownloadedPackage() {
    if (descriptor_ >= 0) ::close(descriptor_);
}

UpdateFeed::UpdateFeed(HttpsClient client, UpdateFeedSettings settings)
    : client_(std::move(client)), settings_(std::move(settings)) {}

boost::asio::awaitable<SignedUpdate> UpdateFeed::check() const {
    HttpsResponse response;
    try {
        response = co_await client_.send(requestFor(settings_.feed, settings_.anchors, settings_.feedIdleTimeout,
                                                    settings_.feedTotalTimeout, update::maxFeedBytes));
    } catch (const Error& error) {
        rethrowForUser(error, update::checkFailedText);
    }
    if (!response.isHTTP || response.status != 200) refuse(update::serverErrorText);
    // Comes before the verification, so an oversized body is never parsed.
    if (response.bodyTooLarge) refuse(update::unreadableText);
    SignedUpdate offer;
    offer.manifest = update::verifySignedManifest(response.body, settings_.publicKey);
    // The envelope parsed and verified above: its two texts for the helper.
    const auto envelope = json::parse(response.body);
    // Both texts are copied as received; a manifest serialised anew could differ from them in its
    // bytes.
    offer.manifestBase64 = envelope.at("manifest").get<std::string>();
    offer.signatureBase64 = envelope.at("signature").get<std::string>();
    co_return offer;
}

boost::asio::awaitable<DownloadedPackage> UpdateFeed::download(const SignedUpdate& offer,
                                                               const UpdateDownloadFolder& folder,
                                                               Progress progress) const {
    // The copy lets the coroutine go on without offer, and folder is last read when the state is
    // built. Both must stay alive until then.
    const UpdateManifest manifest = offer.manifest;
    const auto url = Url::parse(manifest.url);
    if (!url) refuse(update::unreadableText);
    // Shared with the sink, which runs on the exchange's strand; the
    // exchange has ended (and the sink with it) before this frame reads them.
    struct State {
        explicit State(const UpdateManifest& manifest, const UpdateDownloadFolder& folder)
            : digest(manifest), file(folder) {}
        update::PackageDigest digest;
        PartialFile file;
    };
    auto state = std::make_shared<State>(manifest, folder);
    // The signed size is the cap, so a server cannot send more than the manifest states without
    // bodyTooLarge being set.
    HttpsRequest request = requestFor(*url, settings_.anchors, settings_.downloadIdleTimeout,
                                      settings_.downloadTotalTimeout, static_cast<std::size_t>(manifest.size));
    // Replaces the whole list from requestFor, so the JSON Accept and the Cache-Control header are
    // not sent here.
    request.headers = {{"Accept", "application/vnd.debian.binary-package, application/octet-stream"}};
    request.bodySink = [state, progress, total = manifest.size](std::string_view piece) {
        // Counted (and refused past the signed size) before it is written.
        state->digest.add(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size());
        state->file.write(piece);
        // Called from the sink, so on the exchange's strand, and only after the piece was written.
        if (progress) progress(state->digest.received(), total);
    };
    // Whatever ends the download early removes its file before this returns.
    std::exception_ptr failure;
    try {
        HttpsResponse response;
        try {
            response = co_await client_.send(std::move(request));
        } catch (const Error& error) {
            // A connection lost after the first bytes is reported as a truncated download; one
            // lost before them gets the general download text.
            const bool lostMidway =
                error.is(ErrorDomain::net, static_cast<std::int64_t>(NetCode::networkConnectionLost)) &&
                state->digest.received() > 0;
            if (lostMidway) refuse(update::truncatedText);
            rethrowForUser(error, update::downloadFailedText);
        }
        if (!response.isHTTP || response.status != 200) refuse(update::serverErrorText);
        if (response.bodyTooLarge) refuse(update::tooLargeText);
        // Has to come before handOver: if it throws, the file still belongs to the state and is
        // discarded below.
        state->digest.finish();
        co_return state->file.handOver();
    } catch (...) {
        failure = std::current_exception();
    }
    // Done explicitly because the sink may still hold the state, in which case leaving this frame
    // would not run the file's destructor.
    state->file.discard();
    std::rethrow_exception(failure);
}

}  // namespace qm
