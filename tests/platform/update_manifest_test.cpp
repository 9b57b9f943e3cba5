// The update manifest's signature and the package checks: a tampered
// manifest, another key's signature, a wrong digest, a short or long
// package and a build that is not newer are each refused with their text.
#include "platform/update/update_manifest.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <unistd.h>

#include <memory>

#include "platform/core/json_codec.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/update/debian_version.hpp"

namespace qm {
namespace {

using json::Json;

// An Ed25519 key pair made for the test.
struct TestKey {
    // Generates a fresh pair on each construction, so two TestKey objects hold unrelated keys. The
    // case of another key's signature depends on that.
    TestKey() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        // Key generation allocates the key and hands back a raw pointer, and from here the member
        // owns and frees it.
        key.reset(made);
        publicKey.resize(32);
        // In and out parameter: OpenSSL reads the buffer's capacity from it and writes back the
        // length used. A raw Ed25519 public key is 32 bytes.
        std::size_t length = 32;
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
    }
    // Signs the bytes of `data` as they stand, with no hashing beforehand. A signature therefore
    // fits only the exact manifest text it was made from, not an equal JSON document serialised
    // differently.
    Bytes sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        // The digest argument is null because Ed25519 does its own hashing, and OpenSSL refuses a
        // separate digest for this key type.
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        Bytes signature(64);
        std::size_t length = 64;
        // Ed25519 works only through the one-shot call. The update and final steps used with other
        // key types are not available for it.
        EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        return signature;
    }
    // A deleter held as a function pointer must be given at construction, because such a
    // unique_ptr has no default constructor.
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    Bytes publicKey;
};

// The package is 100,003 bytes long: 100,000 letters and "end". Size and digest in the manifest
// are computed from this one string, so the two cannot drift apart.
const std::string package = std::string(100000, 'p') + "end";

// Builds a manifest that passes the feed checks. Tests for refusals start from it and spoil a
// single field, so that the refusal can be traced to that field.
Json manifestOf(std::int64_t build = 42) {
    return Json{{"version", "1.4.0"},     {"build", build},
                {"url", "https://updates.example/quillmere_1.4.0-1_amd64.deb"},
                {"size", package.size()}, {"sha256", sha256Hex(std::string_view(package))},
                {"notes", "Быстрее подключается."}};
}

// Carries the manifest as base64 of its text, so the reader gets back the very bytes that were
// signed. The pair is not checked here, which lets the tests join a manifest to a signature that
// does not belong to it.
std::string envelope(const std::string& manifest, const Bytes& signature) {
    return Json{{"manifest", base64::encode(std::string_view(manifest))}, {"signature", base64::encode(signature)}}
        .dump();
}

// Turns an outcome into text that a table can compare: the message of an Error, or "(accepted)"
// when nothing was thrown. Another type of exception passes through and fails the test.
std::string refusal(const std::function<void()>& action) {
    try {
        action();
    } catch (const Error& error) {
        return error.what();
    }
    return "(accepted)";
}

// A file descriptor holding `bytes`.
int fileWith(const std::string& bytes) {
    // The file lives in memory without a path, so there is nothing to delete; it goes away with
    // its last descriptor.
    const int fd = ::memfd_create("package", MFD_CLOEXEC);
    // Writing leaves the offset at the end, hence the rewind that follows: a reader starting from
    // the current offset would otherwise find an empty file.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    // The caller owns the descriptor and has to close it.
    return fd;
}

TEST(UpdateManifest, ASignedManifestIsRead) {
    TestKey key;
    const std::string manifest = manifestOf().dump();
    // The same string is signed and wrapped. Signing one dump and sending another would only work
    // while both came out byte for byte equal.
    const UpdateManifest read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    EXPECT_EQ(read.version, "1.4.0");
    EXPECT_EQ(read.build, 42);
    EXPECT_EQ(read.size, static_cast<std::int64_t>(package.size()));
    EXPECT_EQ(read.notes, "Быстрее подключается.");
    // The running version is lower on both counts: 1.3.9-1 sorts before 1.4.0, and 41 is below 42.
    EXPECT_NO_THROW(update::requireNewer(read, {"1.3.9-1", 41}));
}

TEST(UpdateManifest, RefusalsOfTheFeed) {
    TestKey key;
    TestKey other;
    const std::string manifest = manifestOf().dump();
    const Bytes signature = key.sign(manifest);
    std::string tampered = manifest;
    // The first "42" in the text is the build number, as the digest comes after it. The
    // replacement has the same length and leaves valid JSON, so only the signature can give the
    // change away.
    tampered.replace(tampered.find("42"), 2, "43");
    // Signs the altered manifest with the accepted key, so the signature holds and the refusal has
    // to come from the content.
    auto signedBy = [&](const Json& m) {
        const std::string text = m.dump();
        return envelope(text, key.sign(text));
    };
    Json oversize = manifestOf();
    // One byte over the limit, the smallest size that must be refused.
    oversize["size"] = update::maxPackageBytes + 1;
    Json plainHttp = manifestOf();
    plainHttp["url"] = "http://updates.example/quillmere.deb";
    Json noDigest = manifestOf();
    noDigest.erase("sha256");
    Json badVersion = manifestOf();
    // A Debian upstream version has to start with a digit, which the leading "v" breaks.
    badVersion["version"] = "v1.4";
    // A missing signature counts as an unreadable answer, while one that is present but wrong, or
    // cut from 64 to 63 bytes, gets the signature text.
    const struct {
        const char* name;
        std::string answer;
        std::string_view text;
    } cases[] = {
        {"a tampered manifest", envelope(tampered, signature), update::signatureText},
        {"another key's signature", envelope(manifest, other.sign(manifest)), update::signatureText},
        {"no signature", Json{{"manifest", base64::encode(std::string_view(manifest))}}.dump(), update::unreadableText},
        {"a cut signature", envelope(manifest, Bytes(signature.begin(), signature.begin() + 63)), update::signatureText},
        {"not JSON", "<html>", update::unreadableText},
        {"a huge answer", std::string(update::maxFeedBytes + 1, ' '), update::unreadableText},
        {"an oversize package", signedBy(oversize), update::tooLargeText},
        {"a package over plain HTTP", signedBy(plainHttp), update::unreadableText},
        {"no digest", signedBy(noDigest), update::unreadableText},
        {"a version the package manager refuses", signedBy(badVersion), update::unreadableText},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { update::verifySignedManifest(c.answer, key.publicKey); }), c.text) << c.name;
    }
}

TEST(UpdateManifest, OnlyANewerVersionAndBuildAreTaken) {
    TestKey key;
    const std::string manifest = manifestOf(42).dump();  // version 1.4.0
    const auto read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    // The manifest offers 1.4.0 with build 42. The downgrade rows run build 41, so only the
    // version can refuse them; the rows with 1.3.0 have a lower version, so only the build can. A
    // missing epoch equals 0, 1.10.0 is above 1.4.0 because 10 is above 4 as a number, and "~rc1"
    // sorts before the plain version.
    const struct {
        const char* name;
        update::RunningVersion running;
        std::string_view text;
    } cases[] = {
        {"the same version", {"1.4.0", 41}, update::sameVersionText},
        {"the same version, another epoch spelling", {"0:1.4.0", 41}, update::sameVersionText},
        {"a downgrade", {"1.10.0", 41}, update::notNewerText},
        {"a downgrade by revision", {"1.4.0-1", 41}, update::notNewerText},
        {"a newer version with the same build", {"1.3.0", 42}, update::notNewerText},
        {"a newer version with an older build", {"1.3.0", 50}, update::notNewerText},
        {"a newer version and build", {"1.4.0~rc1", 41}, "(accepted)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { update::requireNewer(read, c.running); }), c.text) << c.name;
    }
}

TEST(DebianVersion, SortsAsThePackageManagerDoes) {
    // Digit runs compare as numbers (9 before 10), a tilde sorts even before the end of the
    // string, letters sort before other signs, and the epoch outweighs the rest, so 1:0.1 is above
    // 9.9.
    const struct {
        const char* lower;
        const char* higher;
    } ordered[] = {
        {"1.0", "1.1"},       {"1.9", "1.10"},        {"1.0~rc1", "1.0"},     {"1.0~~", "1.0~"},
        {"1.0", "1.0-1"},     {"1.0-1", "1.0-2"},     {"1.0-9", "1.0-10"},    {"1.0a", "1.0+"},
        {"1.0", "1.0a"},      {"9.9", "1:0.1"},       {"0.1.0-1", "0.2.0-1"}, {"1.0-1", "1.0-1+b1"},
        {"2.0.0-1", "10.0-1"}, {"1.0-1~bpo", "1.0-1"},
    };
    for (const auto& c : ordered) {
        EXPECT_LT(update::compareDebianVersions(c.lower, c.higher), 0) << c.lower << " < " << c.higher;
        // The swapped call checks that the order is consistent in both directions.
        EXPECT_GT(update::compareDebianVersions(c.higher, c.lower), 0) << c.higher << " > " << c.lower;
    }
    // Leading zeros carry no weight, as 01 and 1 are the same number.
    EXPECT_EQ(update::compareDebianVersions("1.01", "1.1"), 0);
    EXPECT_EQ(update::compareDebianVersions("0:1.2-3", "1.2-3"), 0);

    for (const char* good : {"1.4.0", "1.4.0-1", "2:1.0~rc1+dfsg-3", "0.1.0-1"}) {
        EXPECT_TRUE(update::isDebianVersion(good)) << good;
    }
    // In turn: empty, a leading letter, a trailing space, a hyphen with no revision, an epoch that
    // is not a number, an empty epoch, and a forbidden sign in the upstream part and in the
    // revision.
    for (const char* bad : {"", "v1.4", "1.4 ", "1.4-", "a:1.0", ":1.0", "1.0/2", "1.0-1_2"}) {
        EXPECT_FALSE(update::isDebianVersion(bad)) << bad;
    }
}

TEST(UpdateManifest, ThePackageMustHaveTheSignedSizeAndDigest) {
    TestKey key;
    const std::string manifest = manifestOf().dump();
    const auto read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    std::string changed = package;
    // The length stays the same, so the size check passes and only the digest can differ.
    changed[500] = 'q';
    const struct {
        const char* name;
        std::string bytes;
        std::string_view text;
    } cases[] = {
        {"the package", package, ""},
        {"a changed byte", changed, update::digestText},
        {"a truncated download", package.substr(0, package.size() - 1), update::truncatedText},
        {"more than signed", package + "x", update::tooLargeText},
    };
    for (const auto& c : cases) {
        const int fd = fileWith(c.bytes);
        // An Error is caught inside refusal(), so the descriptor is still closed after a refused
        // package.
        const std::string outcome = refusal([&] { update::verifyPackage(fd, read); });
        // An empty text in the table stands for acceptance.
        EXPECT_EQ(outcome, c.text.empty() ? "(accepted)" : std::string(c.text)) << c.name;
        ::close(fd);
    }
}

}  // namespace
}  // namespace qm
