/*
 * Builds signed update manifests and installs them, with the package bytes, as canned replies on a
 * control plane's listener. publish() takes the regular path from release to manifest to signed
 * envelope to routes. A test can instead call the steps itself, change a result in between and
 * install it with serve(). Nothing is routed until one of these is called.
 */
#include "devservice/peers/fake_update_feed.hpp"

#include "platform/core/bytes.hpp"
#include "platform/crypto/sha256.hpp"

namespace qm::test {
namespace {
constexpr const char* feedPath = "/updates/feed.json";
constexpr const char* packagePath = "/updates/quillmere_amd64.deb";
}  // namespace

// The plane and the listener are kept by reference and must outlive the feed.
FakeUpdateFeed::FakeUpdateFeed(FakeControlPlane& plane, const FakeControlPlane::Listener& listener,
                               Ed25519KeyPair keys)
    : plane_(plane), listener_(listener), keys_(std::move(keys)) {}

std::string FakeUpdateFeed::feedUrl() const { return listener_.url(feedPath); }
std::string FakeUpdateFeed::packageUrl() const { return listener_.url(packagePath); }

nlohmann::json FakeUpdateFeed::manifestFor(const Release& release) const {
    return {{"version", release.version},
            {"build", release.build},
            {"url", packageUrl()},
            {"size", release.package.size()},
            {"sha256", sha256Hex(std::string_view(release.package))},
            {"notes", release.notes}};
}

std::string FakeUpdateFeed::envelope(const nlohmann::json& manifest) const {
    // Serialized once, so the signature covers exactly the bytes the client gets after decoding
    // the Base64, not the Base64 text.
    const std::string text = manifest.dump();
    return nlohmann::json{{"manifest", base64::encode(std::string_view(text))},
                          {"signature", base64::encode(keys_.sign(text))}}
        .dump();
}

void FakeUpdateFeed::publish(const Release& release) {
    serve(FakeReply::json(envelope(manifestFor(release))), packageReply(release.package));
}

void FakeUpdateFeed::serve(FakeReply feedReply, FakeReply packageReply) {
    serveFeed(std::move(feedReply));
    servePackage(std::move(packageReply));
}

void FakeUpdateFeed::serveFeed(FakeReply reply) { plane_.route(listener_, feedPath, std::move(reply)); }
void FakeUpdateFeed::servePackage(FakeReply reply) { plane_.route(listener_, packagePath, std::move(reply)); }

FakeReply FakeUpdateFeed::packageReply(std::string bytes) {
    FakeReply reply;
    reply.headers = {{"Content-Type", "application/vnd.debian.binary-package"}};
    reply.body = std::move(bytes);
    return reply;
}

std::string FakeUpdateFeed::standInPackage(std::size_t size) {
    std::string bytes(size, '\0');
    // Takes bits 24 to 31 of the product, so the bytes depend only on their position: they start
    // 00, 9E, 3C, DA, and a shorter package is a prefix of a longer one.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 2654435761u) >> 24);
    return bytes;
}

}  // namespace qm::test
