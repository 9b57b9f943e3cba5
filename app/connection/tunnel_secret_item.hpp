#pragma once

// The two secure items the app makes for the tunnel and hands over by
// persistent reference: the tunnel secret (the access token) and an empty
// progress item.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/store/secure_file_store.hpp"

namespace qm::TunnelSecretItem {

inline constexpr std::string_view secretService = "OstaVPN";
inline constexpr std::string_view secretAccount = "test-device";
inline constexpr std::string_view progressService = "Quillmere.UIProgress";
inline constexpr std::string_view progressAccount = "current";

// Creates the secret item or updates its bytes, and returns its persistent
// reference (the same one across updates). Throws OstaError::message with
// "Не удалось обновить ключ: " + status when the update fails, or "Не удалось
// сохранить ключ: " + status when the item cannot be made or looked up.
Bytes store(SecureFileStore& items, const std::string& secret, const std::string& accessGroup);
// The progress item's persistent reference, making the item (empty) when it
// does not exist; an existing item is left as it is. None on any failure.
std::optional<Bytes> progressReference(SecureFileStore& items, const std::string& accessGroup);
// Deletes the secret item; never fails. The progress item stays.
void remove(SecureFileStore& items, const std::string& accessGroup) noexcept;

}  // namespace qm::TunnelSecretItem
