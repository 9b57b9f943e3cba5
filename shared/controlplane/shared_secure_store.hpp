#pragma once

#include <optional>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/store/secure_file_store.hpp"

namespace qm {

// The small records the three programs hand each other, each stored as its
// platform-form JSON under one account of the service "Quillmere.Access" in the
// shared access group named by the information key "OstaKeychainGroup". In the
// tunnel the accounts of the runtime value store are served from memory
// (FerrowinRuntime) and every other account loads as absent and is never
// stored.
namespace SharedSecureStore {

inline constexpr std::string_view service = "Quillmere.Access";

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
std::string_view accountName(Account account) noexcept;

inline constexpr std::string_view notConfiguredText = "Не настроено хранение доступа";
inline constexpr std::string_view unreadableText = "Разблокируйте устройство, чтобы прочитать доступ";
inline constexpr std::string_view saveFailedText = "Не удалось сохранить доступ: ";

// The item of an account. Throws OstaError::message("Не настроено хранение
// доступа") when the information key "OstaKeychainGroup" is missing.
SecureItemKey query(Account account);

// The stored bytes, or none when the account holds nothing. Throws the
// not-configured error, or OstaError::message("Разблокируйте устройство, чтобы
// прочитать доступ") when the item cannot be read.
std::optional<Bytes> loadData(Account account);
// Creates or replaces the item. Throws the not-configured error, or
// OstaError::message("Не удалось сохранить доступ: " + status) when the item
// cannot be written (status as SecureFileStore reports it); the previous item
// is then unchanged.
void saveData(const Bytes& data, Account account);
// Removes the item; never fails, and nothing happens when there is none or the
// store is not configured.
void remove(Account account) noexcept;

// The record stored under the account, or none. A stored record that does not
// decode as `T` throws the decoding error unchanged.
template <class T>
std::optional<T> load(Account account) {
    auto data = loadData(account);
    if (!data) return std::nullopt;
    return json::decodeBytes<T>(*data, json::Coder::platform());
}

// Stores the record's platform-form JSON (a string record as a JSON string,
// quotes included).
template <class T>
void save(const T& record, Account account) {
    saveData(json::encodeBytes(record, json::Coder::platform()), account);
}

}  // namespace SharedSecureStore
}  // namespace qm
