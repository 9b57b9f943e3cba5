/*
 * Decides whether an update may be used: first the signed manifest, then its version and build
 * against the running ones, then the package's bytes. verifySignedManifest() turns the feed's
 * answer into an UpdateManifest with its fields in range, and the later checks rely on those
 * ranges. PackageDigest holds the running size and hash, so a package can be checked as it streams
 * in, and verifyPackage() drives it over a descriptor. Refusals go through refuse(), which throws
 * the text meant for the user.
 */
#include "platform/update/update_manifest.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <system_error>

#include "platform/core/build_info.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/update/debian_version.hpp"

namespace qm::update {
namespace {

[[noreturn]] void refuse(std::string_view text) { throw OstaError::message(std::string(text)); }

// Returns a reference into `object`, which must outlive it.
const json::Json& field(const json::Json& object, const char* name) {
    const auto found = object.find(name);
    if (found == object.end()) refuse(unreadableText);
    return *found;
}

// The limit counts bytes, not characters, so Cyrillic text in UTF-8 reaches it at about half as
// many letters.
std::string textField(const json::Json& object, const char* name, std::size_t maxLength) {
    const auto& value = field(object, name);
    if (!value.is_string() || value.get_ref<const std::string&>().size() > maxLength) refuse(unreadableText);
    return value.get<std::string>();
}

// Refuses 12.0 and "12" alike. An unsigned number above the signed range turns negative in the
// conversion, 2^63 becoming -2^63, and then fails the caller's check for a positive value.
std::int64_t integerField(const json::Json& object, const char* name) {
    const auto& value = field(object, name);
    if (!value.is_number_integer()) refuse(unreadableText);
    return value.get<std::int64_t>();
}

// The digest is later compared as text, so a single spelling is accepted: "ab" passes at length 2,
// "AB" does not.
bool isLowerHex(const std::string& text, std::size_t length) {
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

}  // namespace

UpdateManifest verifySignedManifest(std::string_view feedAnswer, const Bytes& publicKey) {
    if (feedAnswer.size() > maxFeedBytes) refuse(unreadableText);
    json::Json envelope;
    try {
        envelope = json::parse(feedAnswer);
    } catch (const std::exception&) {
        refuse(unreadableText);
    }
    if (!envelope.is_object()) refuse(unreadableText);
    const auto manifestBytes = base64::decode(textField(envelope, "manifest", maxFeedBytes));
    const auto signature = base64::decode(textField(envelope, "signature", 200));
    if (!manifestBytes || !signature) refuse(unreadableText);
    // Nothing of the manifest is read before its signature holds.
    if (!Ed25519PublicKey::fromRaw(publicKey).isValidSignature(*signature, *manifestBytes)) refuse(signatureText);

    json::Json object;
    try {
        // Parses the very bytes the signature covered; nothing is re-encoded between the check and
        // the reading.
        object = json::parse(toString(*manifestBytes));
    } catch (const std::exception&) {
        refuse(unreadableText);
    }
    if (!object.is_object()) refuse(unreadableText);
    UpdateManifest manifest;
    manifest.version = textField(object, "version", 64);
    manifest.build = integerField(object, "build");
    manifest.url = textField(object, "url", 2048);
    manifest.size = integerField(object, "size");
    manifest.sha256 = textField(object, "sha256", 64);
    // Notes may be absent, but when present they must be a string of at most 16 KiB; a null is
    // refused.
    if (object.contains("notes")) manifest.notes = textField(object, "notes", 16 * 1024);
    if (!isDebianVersion(manifest.version) || manifest.build <= 0 || manifest.url.rfind("https://", 0) != 0 ||
        manifest.size <= 0 || !isLowerHex(manifest.sha256, 64)) {
        refuse(unreadableText);
    }
    // Exactly 512 MiB still passes. The separate text tells the user that the manifest was
    // readable and the package is what is too big.
    if (manifest.size > maxPackageBytes) refuse(tooLargeText);
    return manifest;
}

RunningVersion RunningVersion::own() {
    const auto keys = buildinfo::infoKeys();
    RunningVersion running;
    if (const auto found = keys.find("QuillmerePackageVersion"); found != keys.end()) running.version = found->second;
    if (const auto found = keys.find("CFBundleVersion"); found != keys.end()) {
        const auto& text = found->second;
        std::int64_t value = 0;
        // The whole text must be a number: for "12a" parsing stops at the "a", `end` falls short,
        // and build stays 0, as it does when the key is missing.
        const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
        if (error == std::errc() && end == text.data() + text.size()) running.build = value;
    }
    return running;
}

void requireNewer(const UpdateManifest& manifest, const RunningVersion& running) {
    const int order = compareDebianVersions(manifest.version, running.version);
    if (order == 0) refuse(sameVersionText);
    // Version and build must both rise: 1.4.0-1 over 1.3.0-1 is still refused when both have build
    // 41.
    if (order < 0 || manifest.build <= running.build) refuse(notNewerText);
}

struct PackageDigest::Context {
    EVP_MD_CTX* md = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(md); }
};

// Keeps a reference to the manifest, which must outlive this object.
PackageDigest::PackageDigest(const UpdateManifest& manifest) : manifest_(manifest), context_(new Context) {
    if (!context_->md || EVP_DigestInit_ex(context_->md, EVP_sha256(), nullptr) != 1) {
        // A constructor that throws gets no destructor call, so the context is freed here.
        delete context_;
        throw std::runtime_error("SHA-256 is not available");
    }
}

PackageDigest::~PackageDigest() { delete context_; }

void PackageDigest::add(const std::uint8_t* data, std::size_t size) {
    // Comparing with what remains avoids overflowing a sum, and received_ never passes the size.
    // With 90 of 100 bytes in, a piece of 10 is taken and one of 11 throws before it is counted or
    // hashed.
    if (static_cast<std::int64_t>(size) > manifest_.size - received_) refuse(tooLargeText);
    received_ += static_cast<std::int64_t>(size);
    EVP_DigestUpdate(context_->md, data, size);
}

void PackageDigest::finish() {
    // Only a shortfall needs testing, since add() has already refused any excess.
    if (received_ < manifest_.size) refuse(truncatedText);
    Bytes digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // Finalising ends the hash: call finish() once, with no add() after it. The buffer has room
    // for the largest digest and is then cut to the 32 bytes SHA-256 gives.
    EVP_DigestFinal_ex(context_->md, digest.data(), &length);
    digest.resize(length);
    if (joinHex(sha256DigestHex(digest)) != manifest_.sha256) refuse(digestText);
}

void verifyPackage(int descriptor, const UpdateManifest& manifest) {
    PackageDigest digest(manifest);
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "reading the update package");
        }
        if (got == 0) break;
        digest.add(buffer, static_cast<std::size_t>(got));
    }
    digest.finish();
}

}  // namespace qm::update
