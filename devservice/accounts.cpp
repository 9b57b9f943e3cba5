/*
 * Keeps the service's devices, accounts and e-mail challenges in memory, in maps guarded by one
 * mutex. A token leads to a device, and the account id in that device leads to the account.
 * Registration and sign-in make whichever of the two is missing, then tie them together by that
 * id. Public methods take the lock and hand out copies, while deviceFor and newAccount expect it
 * to be held already, because std::mutex can't be locked twice by one thread.
 */
#include "devservice/accounts.hpp"

#include <algorithm>
#include <utility>

namespace qm::devservice {

Accounts::Accounts(Settings settings) : settings_(std::move(settings)) {}

// The result is a copy; a change to the stored device has to go through update().
std::optional<Device> Accounts::device(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(token);
    if (found == devices_.end()) return std::nullopt;
    return found->second;
}

std::vector<Device> Accounts::devicesOf(const std::string& accountID) const {
    std::lock_guard lock(mutex_);
    std::vector<Device> found;
    for (const auto& [token, device] : devices_) {
        if (device.accountID == accountID) found.push_back(device);
    }
    // The map runs in token order, so the devices are sorted by the number in their id. Comparing
    // lengths first puts device-2 before device-10, which plain string order would reverse.
    std::sort(found.begin(), found.end(), [](const Device& a, const Device& b) {
        return a.deviceID.size() != b.deviceID.size() ? a.deviceID.size() < b.deviceID.size() : a.deviceID < b.deviceID;
    });
    return found;
}

std::optional<Account> Accounts::account(const std::string& accountID) const {
    std::lock_guard lock(mutex_);
    const auto found = accounts_.find(accountID);
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
}

// Both lookups happen under one lock, so the account can't be removed between them.
std::optional<Account> Accounts::accountOf(const std::string& token) const {
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(token);
    if (device == devices_.end()) return std::nullopt;
    const auto found = accounts_.find(device->second.accountID);
    if (found == accounts_.end()) return std::nullopt;
    return found->second;
}

std::string Accounts::newAccount(Account::Kind kind, std::string email) {
    Account account;
    account.id = "u" + std::to_string(nextAccount_++);
    account.kind = kind;
    account.email = std::move(email);
    // Copied first, because account is moved from in the next step.
    const std::string id = account.id;
    accounts_.emplace(id, std::move(account));
    return id;
}

Device& Accounts::deviceFor(const std::string& token) {
    // Indexing inserts a blank device for an unknown token, and the empty token field marks it as
    // new.
    auto& device = devices_[token];
    if (device.token.empty()) {
        device.token = token;
        device.deviceID = "device-" + std::to_string(nextDevice_++);
    }
    return device;
}

Device Accounts::registerGuest(const std::string& token) {
    std::lock_guard lock(mutex_);
    auto& device = deviceFor(token);
    // A device that already has an account keeps it, whatever its kind.
    if (device.accountID.empty()) device.accountID = newAccount(Account::Kind::guest, {});
    return device;
}

Device Accounts::signInEmail(const std::string& token, const std::string& email) {
    std::lock_guard lock(mutex_);
    // The reference stays valid while newAccount runs, since that only inserts into accounts_.
    auto& accountID = byEmail_[email];
    if (accountID.empty()) accountID = newAccount(Account::Kind::email, email);
    auto& device = deviceFor(token);
    device.accountID = accountID;
    return device;
}

Device Accounts::signInReview(const std::string& token) {
    std::lock_guard lock(mutex_);
    if (!reviewAccount_) reviewAccount_ = newAccount(Account::Kind::review, {});
    auto& device = deviceFor(token);
    device.accountID = *reviewAccount_;
    return device;
}

// The change runs with the mutex held, so it must not call back into this object.
bool Accounts::update(const std::string& token, const std::function<void(Device&)>& change) {
    std::lock_guard lock(mutex_);
    const auto found = devices_.find(token);
    if (found == devices_.end()) return false;
    change(found->second);
    return true;
}

void Accounts::removeDevice(const std::string& token) {
    std::lock_guard lock(mutex_);
    devices_.erase(token);
}

std::optional<std::string> Accounts::removeAccount(const std::string& token) {
    std::lock_guard lock(mutex_);
    const auto device = devices_.find(token);
    if (device == devices_.end()) return std::nullopt;
    // A copy, because the next step erases the device that holds the id.
    const std::string accountID = device->second.accountID;
    std::erase_if(devices_, [&](const auto& entry) { return entry.second.accountID == accountID; });
    // The address and the review id must go too, or the next sign-in would reuse an id whose
    // account no longer exists.
    std::erase_if(byEmail_, [&](const auto& entry) { return entry.second == accountID; });
    if (reviewAccount_ == accountID) reviewAccount_.reset();
    accounts_.erase(accountID);
    return accountID;
}

EmailChallengeRecord Accounts::newChallenge(const std::string& email, const std::string& token, Date now) {
    std::lock_guard lock(mutex_);
    // Challenges that ran out go, so the table stays small.
    std::erase_if(challenges_, [&](const auto& entry) { return entry.second.expiresAt <= now; });
    EmailChallengeRecord record{"c" + std::to_string(nextChallenge_++), email, token, now + 600.0};
    challenges_[record.id] = record;
    return record;
}

// The record stays in the table after a lookup; dropChallenge() is what prevents a second use.
std::optional<EmailChallengeRecord> Accounts::challenge(const std::string& id, Date now) const {
    std::lock_guard lock(mutex_);
    const auto found = challenges_.find(id);
    if (found == challenges_.end() || found->second.expiresAt <= now) return std::nullopt;
    return found->second;
}

void Accounts::dropChallenge(const std::string& id) {
    std::lock_guard lock(mutex_);
    challenges_.erase(id);
}

}  // namespace qm::devservice
