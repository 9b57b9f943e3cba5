#pragma once

// The community routes of the fake control plane (under /v1/access/cats/):
// publishing with a table of request ids, so that a repeated publish gives the
// same post; photo routes that serve stored bytes; complaints ("report"),
// accepted with {"ok":true} unless the test scripts failures first. Used by the community
// data tests, and by the support chat and community screens after them.
//
//     qm::test::FakeControlPlane plane;
//     qm::test::FakeCommunity community(plane);
//     community.putPhoto("posts/p1/image", jpegBytes);
//
// The routes are installed for every listener; a test can still route one
// listener differently (a per-listener route wins).

#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/peers/fake_control_plane.hpp"

namespace qm::test {

// One part of a multipart/form-data body.
struct FormPart {
    std::string name;
    std::optional<std::string> filename;
    std::optional<std::string> contentType;
    std::string value;
};

// The parts of `body` under the boundary named by `contentType`, or none when
// the body is not a well-formed form (missing delimiters, a part without its
// blank line, a missing close delimiter).
std::optional<std::vector<FormPart>> parseMultipart(std::string_view contentType, std::string_view body);

class FakeCommunity {
public:
    static constexpr std::string_view base = "/v1/access/cats/";

    explicit FakeCommunity(FakeControlPlane& plane);

    // Serves `bytes` as the photo at `path` (relative to the base, already
    // percent-encoded as the client sends it).
    void putPhoto(const std::string& path, std::string bytes);

    // Publishes accepted so far, and the distinct posts they made.
    std::size_t publishes() const;
    std::size_t postsCreated() const;

    // The complaints accepted so far: their bodies exactly as sent.
    std::vector<std::string> reports() const;
    // The next complaints get these replies, in order (a refusal, a dropped
    // connection, a stall), and are not accepted; later ones are again.
    void failNextReports(std::vector<FakeReply> replies);

private:
    FakeReply publish(const ReceivedRequest& request);
    FakeReply report(const ReceivedRequest& request);

    FakeControlPlane& plane_;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> postsByRequestID_;  // request id -> post JSON
    std::size_t publishes_ = 0;
    std::vector<std::string> reports_;
    std::deque<FakeReply> reportFailures_;
};

}  // namespace qm::test
