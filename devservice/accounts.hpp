#pragma once

// Who the development service knows. A device is known by its token (the
// device key the app chose); it belongs to one account: a guest account of
// its own, the e-mail account of an address (shared by every device signed in
// with it), or the review account. Sign-in codes are not sent anywhere: every
// e-mail challenge takes the one fixed code the service prints at start.
//
// Every member may be called from any thread (the plane's routes run on its
// thread, the service's start on the main one).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/date.hpp"

namespace qm::devservice {

struct Account {
    enum class Kind { guest, email, review };

    std::string id;  // "u<n>": the community's user id
    Kind kind = Kind::guest;
    std::string email;  // e-mail accounts
};

struct Device {
    std::string token;
    std::string deviceID;
    std::string accountID;
    // The full-tunnel lease and whether it runs in smart mode.
    std::optional<Date> fullTunnelUntil;
    bool smartMode = false;
    bool dailyFreeStarted = false;
};

struct EmailChallengeRecord {
    std::string id;
    std::string email;
    std::string token;
    Date expiresAt;
};

class Accounts {
public:
    struct Settings {
        std::string signInCode = "424242";
        std::string reviewUsername = "review";
        std::string reviewPassword = "quillmere-review";
    };

    explicit Accounts(Settings settings);

    const Settings& settings() const noexcept { return settings_; }

    // The device of `token`, when it is known.
    std::optional<Device> device(const std::string& token) const;
    std::optional<Account> account(const std::string& accountID) const;
    // The account of the device of `token`.
    std::optional<Account> accountOf(const std::string& token) const;
    // Every device of the account, in the order they were first seen.
    std::vector<Device> devicesOf(const std::string& accountID) const;

    // A guest account for a new device, or the device as it is when the
    // token is known (an interrupted registration that is sent again).
    Device registerGuest(const std::string& token);
    // Moves the device of `token` (made when new) to the account of `email`,
    // made on first use.
    Device signInEmail(const std::string& token, const std::string& email);
    Device signInReview(const std::string& token);
    // Changes a known device; false when the token is unknown.
    bool update(const std::string& token, const std::function<void(Device&)>& change);
    // Forgets the device (sign-out).
    void removeDevice(const std::string& token);
    // Forgets the account of the device of `token` and every device in it;
    // the account's id, or none when the token is unknown.
    std::optional<std::string> removeAccount(const std::string& token);

    // E-mail challenges: a new one for this address and token, and the one of
    // `id` (when not expired at `now`) taken out for a sign-in.
    EmailChallengeRecord newChallenge(const std::string& email, const std::string& token, Date now);
    std::optional<EmailChallengeRecord> challenge(const std::string& id, Date now) const;
    void dropChallenge(const std::string& id);

private:
    Device& deviceFor(const std::string& token);  // under mutex_
    std::string newAccount(Account::Kind kind, std::string email);  // under mutex_

    Settings settings_;
    mutable std::mutex mutex_;
    std::map<std::string, Device> devices_;        // by token
    std::map<std::string, Account> accounts_;      // by id
    std::map<std::string, std::string> byEmail_;   // address -> account id
    std::optional<std::string> reviewAccount_;
    std::map<std::string, EmailChallengeRecord> challenges_;
    std::uint64_t nextAccount_ = 1;
    std::uint64_t nextDevice_ = 1;
    std::uint64_t nextChallenge_ = 1;
};

}  // namespace qm::devservice
