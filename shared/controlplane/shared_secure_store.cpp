#include "shared/controlplane/shared_secure_store.hpp"

#include <mutex>

#include "platform/core/osta_error.hpp"
#include "platform/core/process_identity.hpp"
#include "shared/controlplane/runtime_value_store.hpp"

namespace qm::SharedSecureStore {
namespace {

bool inTunnel() { return ProcessIdentity::current().role == ProcessRole::tunnel; }

}  // namespace

std::string_view accountName(Account account) noexcept {
    switch (account) {
        case Account::active: return "active";
        case Account::pendingGuest: return "pending-guest";
        case Account::pendingApple: return "pending-apple";
        case Account::browserTunnelState: return "browser-tunnel-state";
        case Account::supportDiagnosticMarker: return "support-diagnostic-marker";
        case Account::supportDiagnosticPending: return "support-diagnostic-pending";
        case Account::supportDiagnosticApp: return "support-diagnostic-app";
        case Account::supportDiagnosticTunnel: return "support-diagnostic-tunnel";
    }
    return "";
}

SecureItemKey query(Account account) {
    auto group = ProcessIdentity::current().infoString(InfoKey::keychainGroup);
    if (!group) throw OstaError::message(std::string(notConfiguredText));
    return SecureItemKey{std::move(*group), std::string(service), std::string(accountName(account))};
}

std::optional<Bytes> loadData(Account account) {
    if (inTunnel()) return FerrowinRuntime::value(accountName(account));
    const auto key = query(account);
    auto loaded = SecureFileStore::standard().load(key);
    if (loaded.status == SecureFileStore::itemNotFound) return std::nullopt;
    if (loaded.status != SecureFileStore::success) throw OstaError::message(std::string(unreadableText));
    return std::move(loaded.data);
}

void saveData(const Bytes& data, Account account) {
    if (inTunnel()) {
        FerrowinRuntime::setValue(data, accountName(account));
        return;
    }
    const auto key = query(account);
    const int status = SecureFileStore::standard().save(key, data);
    if (status != SecureFileStore::success) {
        throw OstaError::message(std::string(saveFailedText) + std::to_string(status));
    }
}

void remove(Account account) noexcept {
    const auto name = accountName(account);
    if (inTunnel()) {
        if (!FerrowinRuntime::isAllowedKey(name)) return;
        std::lock_guard guard(FerrowinRuntime::lock());
        auto& values = FerrowinRuntime::values();
        if (auto it = values.find(name); it != values.end()) values.erase(it);
        return;
    }
    // Without the access group there is nothing to remove; a failed removal
    // leaves nothing for the caller to do either, so its status is not used.
    auto group = ProcessIdentity::current().infoString(InfoKey::keychainGroup);
    if (!group) return;
    SecureFileStore::standard().remove(SecureItemKey{std::move(*group), std::string(service), std::string(name)});
}

}  // namespace qm::SharedSecureStore
