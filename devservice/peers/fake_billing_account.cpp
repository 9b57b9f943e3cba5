/*
 * Answers two billing routes from state that a test can change between requests. The constructor
 * registers both handlers through guard_, and the handlers and the setters share the account, the
 * link and the failure under mutex_. A token fixed at construction decides who gets an answer.
 */
#include "devservice/peers/fake_billing_account.hpp"

#include <utility>

namespace qm::test {

namespace {

FakeReply error(int status, const std::string& text) {
    return FakeReply::json(nlohmann::ordered_json{{"error", text}}.dump(), status);
}

}  // namespace

// Starts with one unrevoked device out of three seats. The routes are registered in the body, when
// every member the handlers use already exists.
FakeBillingAccount::FakeBillingAccount(FakeControlPlane& plane, std::string token)
    : token_(std::move(token)), account_(account("2026-12-01T12:00:00Z", 1, 0, 3)) {
    plane.route(accountPath, guard_.wrap([this](const ReceivedRequest& request) { return accountReply(request); }));
    plane.route(linkPath, guard_.wrap([this](const ReceivedRequest& request) { return linkReply(request); }));
}

// guard_ is declared first and therefore destroyed last, so it is closed here, while the mutex and
// the account still exist.
FakeBillingAccount::~FakeBillingAccount() { guard_.close(); }

nlohmann::ordered_json FakeBillingAccount::account(const std::string& expiresAt, int devices, int revoked,
                                                   int deviceLimit, std::int64_t usedBytes,
                                                   std::int64_t reservedBytes, std::int64_t limitBytes) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    // Revoked devices come first, and "allowed" is always the opposite of "revoked": with 3
    // devices and 1 revoked, device-1 is revoked while device-2 and device-3 are allowed.
    for (int i = 0; i < devices; ++i) {
        list.push_back({{"id", "device-" + std::to_string(i + 1)},
                        {"label", "Устройство " + std::to_string(i + 1)},
                        {"platform", "linux"},
                        {"revoked", i < revoked},
                        {"allowed", i >= revoked}});
    }
    return {{"accountToken", "acct-1"},
            {"expiresAt", expiresAt},
            {"deviceLimit", deviceLimit},
            {"devices", list},
            {"traffic",
             {{"usedBytes", usedBytes},
              {"reservedBytes", reservedBytes},
              {"limitBytes", limitBytes},
              {"resetsAt", "2026-07-01T00:00:00Z"}}}};
}

void FakeBillingAccount::setAccount(nlohmann::ordered_json account) {
    std::lock_guard lock(mutex_);
    account_ = std::move(account);
}

// Also ends a failure set by failLinks(), so the route succeeds again.
void FakeBillingAccount::setLink(std::string link) {
    std::lock_guard lock(mutex_);
    link_ = std::move(link);
    failure_.reset();
}

// The failure stays in force for every later authorised POST until setLink() clears it.
void FakeBillingAccount::failLinks(int status, std::string text) {
    std::lock_guard lock(mutex_);
    failure_ = {status, std::move(text)};
}

std::size_t FakeBillingAccount::linkRequests() const {
    std::lock_guard lock(mutex_);
    return linkRequests_;
}

bool FakeBillingAccount::authorised(const ReceivedRequest& request) const {
    return request.header("Authorization") == "Bearer " + token_;
}

FakeReply FakeBillingAccount::accountReply(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    if (!authorised(request)) return error(401, "Нужна авторизация");
    return FakeReply::json(account_.dump());
}

FakeReply FakeBillingAccount::linkReply(const ReceivedRequest& request) {
    std::lock_guard lock(mutex_);
    if (request.method != "POST") return error(405, "Метод не поддерживается");
    if (!authorised(request)) return error(401, "Нужна авторизация");
    // Counted after the method and token checks but before the failure, so a request answered by
    // failLinks() counts while a 405 or 401 does not.
    ++linkRequests_;
    if (failure_) return error(failure_->first, failure_->second);
    return FakeReply::json(nlohmann::ordered_json{{"url", link_}}.dump());
}

}  // namespace qm::test
