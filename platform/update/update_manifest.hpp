#pragma once

// The self-updater's signed manifest and the checks every downloaded package
// passes before anything of it is unpacked, installed or run: the feed's
// answer is {"manifest": Base64 of the manifest's JSON bytes, "signature":
// Base64 of the Ed25519 signature of exactly those bytes}, verified with a
// public key built into the program (never one that came with the feed).
// The manifest names the new build, where its package is, its size and its
// SHA-256; a package is accepted only at that size with that digest, and
// only for a build newer than the running one.
//
// Used by the app's update engine and, again, by the root helper that
// installs the package (updater/), which trusts nothing the app checked.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace qm {

struct UpdateManifest {
    // The package's version ("1.4.0-1", Debian ordering), shown to the user,
    // and the build number; both must be above the running ones.
    std::string version;
    std::int64_t build = 0;
    // The package: an https URL, its exact size and its SHA-256 (lower-case hex).
    std::string url;
    std::int64_t size = 0;
    std::string sha256;
    // What is new, shown before the download (may be empty).
    std::string notes;
};

namespace update {

// The feed's answer and a manifest are small; a package is at most this big.
inline constexpr std::size_t maxFeedBytes = 64 * 1024;
inline constexpr std::int64_t maxPackageBytes = 512LL * 1024 * 1024;

// The refusals, each an OstaError with one of these texts.
inline constexpr std::string_view unreadableText = "Не удалось прочитать сведения об обновлении.";
inline constexpr std::string_view signatureText = "Сведения об обновлении не прошли проверку подписи.";
inline constexpr std::string_view notNewerText = "Это обновление не новее установленной версии.";
inline constexpr std::string_view sameVersionText = "Эта версия Квиллмира уже установлена.";
inline constexpr std::string_view tooLargeText = "Пакет обновления больше допустимого размера.";
inline constexpr std::string_view truncatedText = "Пакет обновления загрузился не полностью.";
inline constexpr std::string_view digestText = "Пакет обновления повреждён: контрольная сумма не совпадает.";

// Verifies the feed's answer with `publicKey` (the raw 32 bytes) and reads
// the manifest it signs. Throws OstaError: unreadableText for an answer or
// manifest that is not what it must be (over maxFeedBytes, not JSON, a field
// missing or out of range, a version the package manager would refuse, a URL
// that is not https), signatureText for a
// signature that does not verify (a changed manifest, another key).
UpdateManifest verifySignedManifest(std::string_view feedAnswer, const Bytes& publicKey);

// What is installed: the package version and the build number.
struct RunningVersion {
    std::string version;
    std::int64_t build = 0;

    // This program's own (the information keys it was built with).
    static RunningVersion own();
};

// Throws sameVersionText when the manifest names the running version, and
// notNewerText when its version sorts before it (Debian ordering) or its
// build is not above the running build.
void requireNewer(const UpdateManifest& manifest, const RunningVersion& running);

// Reads the package from `descriptor` (from its current offset to its end)
// and checks it against the manifest: tooLargeText once more than `size`
// bytes come (it stops reading there), truncatedText when fewer do,
// digestText when the SHA-256 differs. Throws std::system_error when it
// cannot read.
void verifyPackage(int descriptor, const UpdateManifest& manifest);

// The same check over bytes in memory, for a package as it streams in:
// feed the pieces, then finish().
class PackageDigest {
public:
    explicit PackageDigest(const UpdateManifest& manifest);
    ~PackageDigest();
    PackageDigest(const PackageDigest&) = delete;
    PackageDigest& operator=(const PackageDigest&) = delete;
    // Throws tooLargeText once the pieces exceed the manifest's size.
    void add(const std::uint8_t* data, std::size_t size);
    std::int64_t received() const noexcept { return received_; }
    // Throws truncatedText or digestText.
    void finish();

private:
    const UpdateManifest& manifest_;
    struct Context;
    Context* context_;
    std::int64_t received_ = 0;
};

}  // namespace update
}  // namespace qm
