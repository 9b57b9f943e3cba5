#pragma once

// A loopback update feed on a FakeControlPlane listener, signed with a key
// made for the run: the feed's answer at /updates/feed.json and the package
// at /updates/<file>. Tests change any field of the manifest before it is
// signed, or any byte of what is served, to make each fault.
//
//     qm::test::FakeUpdateFeed feed(plane, listener);
//     feed.publish({"0.2.0-1", 2, FakeUpdateFeed::standInPackage(4096), "Что нового"});
//     settings.feed = *qm::Url::parse(feed.feedUrl());
//     settings.publicKey = feed.keys().publicKey;

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm::test {

class FakeUpdateFeed {
public:
    struct Release {
        std::string version;
        std::int64_t build = 0;
        std::string package;  // the package's bytes
        std::string notes;
    };

    FakeUpdateFeed(FakeControlPlane& plane, const FakeControlPlane::Listener& listener,
                   Ed25519KeyPair keys = Ed25519KeyPair::generate());

    const Ed25519KeyPair& keys() const noexcept { return keys_; }
    std::string feedUrl() const;
    std::string packageUrl() const;

    // The manifest that describes `release` (its size and digest from its bytes).
    nlohmann::json manifestFor(const Release& release) const;
    // {"manifest": Base64, "signature": Base64} of `manifest`, signed with keys().
    std::string envelope(const nlohmann::json& manifest) const;

    // The feed offers `release`'s manifest, and the package path serves its bytes.
    void publish(const Release& release);
    // The feed answers `feedReply` and the package path `packageReply`, as given.
    void serve(FakeReply feedReply, FakeReply packageReply);
    void serveFeed(FakeReply reply);
    void servePackage(FakeReply reply);

    static FakeReply packageReply(std::string bytes);
    // `size` bytes of a package stand-in: varied, so a changed or shifted
    // byte changes the digest.
    static std::string standInPackage(std::size_t size);

private:
    FakeControlPlane& plane_;
    const FakeControlPlane::Listener& listener_;
    Ed25519KeyPair keys_;
};

}  // namespace qm::test
