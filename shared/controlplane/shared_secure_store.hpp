#pragma once

// The shared secure store: the small records the three programs hand each
// other, one account each.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/store/secure_file_store.hpp"

namespace qm {

class RuntimeValueStore;

// Each record is stored as its platform-form JSON under one account of the
// service "Quillmere.Access" in the shared access group named by the program's
// information key "OstaKeychainGroup". In the tunnel the accounts of the
// runtime value store are served from that store in memory, and every other
// account loads as absent and is never stored.
//
// A small value: the role, the access group, the item store and (in the
// tunnel) the runtime value store it was made with; copies share the runtime
// value store.
// It keeps no state of its own and takes no lock of its own; sequences of
// calls are not atomic, their callers serialise them.
class SharedSecureStore {
public:
    static constexpr std::string_view service = "Quillmere.Access";

    // The fixed set of accounts; no other account is used.
    enum class Account {
        active,                    // DeviceAccess
        pendingGuest,              // string: the device key awaiting its guest registration
        pendingApple,              // string: the device key awaiting an interactive sign-in
        browserTunnelState,        // BrowserTunnelState
        supportDiagnosticMarker,   // SupportConnectionReport.Marker
        supportDiagnosticPending,  // SupportConnectionReport.Pending
        supportDiagnosticApp,      // the app's SupportConnectionReport.Journal
        supportDiagnosticTunnel,   // the extensions' SupportConnectionReport.Journal
    };

    // "active", "pending-guest", ..., "support-diagnostic-tunnel".
    static std::string_view accountName(Account account) noexcept;

    static constexpr std::string_view notConfiguredText = "Не настроено хранение доступа";
    static constexpr std::string_view unreadableText = "Разблокируйте устройство, чтобы прочитать доступ";
    static constexpr std::string_view saveFailedText = "Не удалось сохранить доступ: ";
    // The items are sealed under a key in the desktop's keyring, which is locked.
    static constexpr std::string_view keyringLockedText = "Разблокируйте связку ключей, чтобы прочитать доступ";

    // The store of a program of `identity`: its role, and the access group of
    // its "OstaKeychainGroup" key (none when missing) in `items`. In the
    // tunnel role the accounts live in `runtime`, which must then be given
    // (std::invalid_argument otherwise).
    SharedSecureStore(const ProcessIdentity& identity, SecureFileStore items,
                      std::shared_ptr<RuntimeValueStore> runtime = nullptr);
    // A store that is not configured: an app's without the access group.
    SharedSecureStore() : SharedSecureStore(ProcessIdentity{}, SecureFileStore({})) {}

    ProcessRole role() const noexcept { return role_; }

    // The item of an account. Throws OstaError::message("Не настроено хранение
    // доступа") when the information key "OstaKeychainGroup" is missing.
    SecureItemKey query(Account account) const;

    // The stored bytes, or none when the account holds nothing. Throws the
    // not-configured error, OstaError::message("Разблокируйте связку ключей,
    // чтобы прочитать доступ") when the keyring that keeps the item's key is
    // locked, or OstaError::message("Разблокируйте устройство, чтобы
    // прочитать доступ") when the item cannot be read otherwise.
    std::optional<Bytes> loadData(Account account) const;
    // Creates or replaces the item. Throws the not-configured error, or
    // OstaError::message("Не удалось сохранить доступ: " + status) when the
    // item cannot be written (status as SecureFileStore::statusText words it:
    // the keyring's state, or the number); the previous item is then
    // unchanged.
    void saveData(const Bytes& data, Account account) const;
    // Removes the item; never fails, and nothing happens when there is none or
    // the store is not configured.
    void remove(Account account) const noexcept;

    // The record stored under the account, or none. A stored record that does
    // not decode as `T` throws the decoding error unchanged.
    template <class T>
    std::optional<T> load(Account account) const {
        auto data = loadData(account);
        if (!data) return std::nullopt;
        return json::decodeBytes<T>(*data, json::Coder::platform());
    }

    // Stores the record's platform-form JSON (a string record as a JSON string,
    // quotes included).
    template <class T>
    void save(const T& record, Account account) const {
        saveData(json::encodeBytes(record, json::Coder::platform()), account);
    }

private:
    bool inTunnel() const noexcept { return role_ == ProcessRole::tunnel; }

    ProcessRole role_;
    std::optional<std::string> group_;
    // Mutable: the item store writes files, but holds nothing of its own.
    mutable SecureFileStore items_;
    std::shared_ptr<RuntimeValueStore> runtime_;
};

}  // namespace qm
