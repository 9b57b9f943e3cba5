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

namespace qm {
namespace {

using json::Json;

// An Ed25519 key pair made for the test.
struct TestKey {
    TestKey() {
        EVP_PKEY* made = nullptr;
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> context(
            EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr), EVP_PKEY_CTX_free);
        EVP_PKEY_keygen_init(context.get());
        EVP_PKEY_keygen(context.get(), &made);
        key.reset(made);
        publicKey.resize(32);
        std::size_t length = 32;
        EVP_PKEY_get_raw_public_key(key.get(), publicKey.data(), &length);
    }
    Bytes sign(const std::string& data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
        Bytes signature(64);
        std::size_t length = 64;
        EVP_DigestSign(context.get(), signature.data(), &length, reinterpret_cast<const unsigned char*>(data.data()),
                       data.size());
        return signature;
    }
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{nullptr, EVP_PKEY_free};
    Bytes publicKey;
};

const std::string package = std::string(100000, 'p') + "end";

Json manifestOf(std::int64_t build = 42) {
    return Json{{"version", "1.4.0"},     {"build", build},
                {"url", "https://updates.example/quillmere_1.4.0-1_amd64.deb"},
                {"size", package.size()}, {"sha256", sha256Hex(std::string_view(package))},
                {"notes", "Быстрее подключается."}};
}

std::string envelope(const std::string& manifest, const Bytes& signature) {
    return Json{{"manifest", base64::encode(std::string_view(manifest))}, {"signature", base64::encode(signature)}}
        .dump();
}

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
    const int fd = ::memfd_create("package", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::lseek(fd, 0, SEEK_SET);
    return fd;
}

TEST(UpdateManifest, ASignedManifestIsRead) {
    TestKey key;
    const std::string manifest = manifestOf().dump();
    const UpdateManifest read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    EXPECT_EQ(read.version, "1.4.0");
    EXPECT_EQ(read.build, 42);
    EXPECT_EQ(read.size, static_cast<std::int64_t>(package.size()));
    EXPECT_EQ(read.notes, "Быстрее подключается.");
    EXPECT_NO_THROW(update::requireNewer(read, 41));
}

TEST(UpdateManifest, RefusalsOfTheFeed) {
    TestKey key;
    TestKey other;
    const std::string manifest = manifestOf().dump();
    const Bytes signature = key.sign(manifest);
    std::string tampered = manifest;
    tampered.replace(tampered.find("42"), 2, "43");
    auto signedBy = [&](const Json& m) {
        const std::string text = m.dump();
        return envelope(text, key.sign(text));
    };
    Json oversize = manifestOf();
    oversize["size"] = update::maxPackageBytes + 1;
    Json plainHttp = manifestOf();
    plainHttp["url"] = "http://updates.example/quillmere.deb";
    Json noDigest = manifestOf();
    noDigest.erase("sha256");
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
    };
    for (const auto& c : cases) {
        EXPECT_EQ(refusal([&] { update::verifySignedManifest(c.answer, key.publicKey); }), c.text) << c.name;
    }
}

TEST(UpdateManifest, OnlyANewerBuildIsTaken) {
    TestKey key;
    const std::string manifest = manifestOf(42).dump();
    const auto read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    EXPECT_EQ(refusal([&] { update::requireNewer(read, 42); }), update::notNewerText);  // the same build
    EXPECT_EQ(refusal([&] { update::requireNewer(read, 50); }), update::notNewerText);  // a downgrade
}

TEST(UpdateManifest, ThePackageMustHaveTheSignedSizeAndDigest) {
    TestKey key;
    const std::string manifest = manifestOf().dump();
    const auto read = update::verifySignedManifest(envelope(manifest, key.sign(manifest)), key.publicKey);
    std::string changed = package;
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
        const std::string outcome = refusal([&] { update::verifyPackage(fd, read); });
        EXPECT_EQ(outcome, c.text.empty() ? "(accepted)" : std::string(c.text)) << c.name;
        ::close(fd);
    }
}

}  // namespace
}  // namespace qm
