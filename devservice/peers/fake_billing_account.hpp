#pragma once

// The control plane's billing account and personal web-link routes for
// tests, on a FakeControlPlane: "GET /v1/access/billing" answers the account
// of one device, "POST /v1/access/billing/web-link" its personal link to the
// web account page. Either refuses any other bearer token with 401.
//
//     qm::test::FakeBillingAccount billing(plane, "tok-1");
//     billing.setLink("https://quillmere.app/account?x=1");
//     ... the app asks for its link ...
//     billing.linkRequests();  // how many were answered
//
// Safe to use from the test while the plane's thread answers.

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/route_guard.hpp"

namespace qm::test {

class FakeBillingAccount {
public:
    static constexpr const char* accountPath = "/v1/access/billing";
    static constexpr const char* linkPath = "/v1/access/billing/web-link";

    FakeBillingAccount(FakeControlPlane& plane, std::string token);
    // Its routes answer as unrouted from here on.
    ~FakeBillingAccount();

    // An account record as the service writes it: `devices` devices, the
    // first `revoked` of them revoked, `deviceLimit` seats, and ordinary
    // traffic of these counters.
    static nlohmann::ordered_json account(const std::string& expiresAt, int devices, int revoked, int deviceLimit,
                                          std::int64_t usedBytes = 0, std::int64_t reservedBytes = 0,
                                          std::int64_t limitBytes = 0);

    void setAccount(nlohmann::ordered_json account);
    // The link the web-link route answers ({"url": link}).
    void setLink(std::string link);
    // The next answers of the web-link route fail with {"error": text}.
    void failLinks(int status, std::string text);
    std::size_t linkRequests() const;

private:
    FakeReply accountReply(const ReceivedRequest& request);
    FakeReply linkReply(const ReceivedRequest& request);
    bool authorised(const ReceivedRequest& request) const;

    RouteGuard guard_;
    mutable std::mutex mutex_;
    std::string token_;
    nlohmann::ordered_json account_;
    std::string link_;
    std::optional<std::pair<int, std::string>> failure_;
    std::size_t linkRequests_ = 0;
};

}  // namespace qm::test
