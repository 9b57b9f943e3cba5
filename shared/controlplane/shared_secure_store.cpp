/*
 * Routes an account's bytes by the program's role: to the shared runtime value store in the
 * tunnel, to the item store elsewhere. The typed load and save templates go through loadData and
 * saveData, so they follow the same choice. Outside the tunnel an access group is required;
 * loading and saving throw without one, while removal does nothing.
 */
#include "shared/controlplane/shared_secure_store.hpp"

#include <mutex>
#include <stdexcept>

#include "platform/core/osta_error.hpp"
#include "shared/controlplane/runtime_value_store.hpp"

namespace qm {

SharedSecureStore::SharedSecureStore(const ProcessIdentity& identity, SecureFileStore items,
                                     std::shared_ptr<RuntimeValueStore> runtime)
    : role_(identity.role),
      group_(identity.infoString(InfoKey::keychainGroup)),
      items_(std::move(items)),
      runtime_(std::move(runtime)) {
    // Checked once here, because the tunnel branches below dereference runtime_ without testing
    // it.
    if (inTunnel() && !runtime_)
        throw std::invalid_argument("SharedSecureStore: the tunnel needs its runtime value store");
}

std::string_view SharedSecureStore::accountName(Account account) noexcept {
    // These names are both the item keys and the keys compared with
    // RuntimeValueStore::allowedKeys, so changing one makes records stored under the old name
    // unreachable.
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

SecureItemKey SharedSecureStore::query(Account account) const {
    if (!group_) throw OstaError::message(std::string(notConfiguredText));
    return SecureItemKey{*group_, std::string(service), std::string(accountName(account))};
}

std::optional<Bytes> SharedSecureStore::loadData(Account account) const {
    if (inTunnel()) return runtime_->value(accountName(account));
    const auto key = query(account);
    auto loaded = items_.load(key);
    // A missing item is an ordinary result and must be told apart before the general failure test,
    // which would otherwise throw for it.
    if (loaded.status == SecureFileStore::itemNotFound) return std::nullopt;
    if (loaded.status == SecureFileStore::keyringLocked) throw OstaError::message(std::string(keyringLockedText));
    if (loaded.status != SecureFileStore::success) throw OstaError::message(std::string(unreadableText));
    return std::move(loaded.data);
}

void SharedSecureStore::saveData(const Bytes& data, Account account) const {
    if (inTunnel()) {
        // setValue reports nothing, so in the tunnel this returns normally even when the account
        // is not kept: saving `active` stores nothing and a later load gives none.
        runtime_->setValue(data, accountName(account));
        return;
    }
    const auto key = query(account);
    const int status = items_.save(key, data);
    if (status != SecureFileStore::success) {
        throw OstaError::message(std::string(saveFailedText) + SecureFileStore::statusText(status));
    }
}

void SharedSecureStore::remove(Account account) const noexcept {
    const auto name = accountName(account);
    if (inTunnel()) {
        if (!RuntimeValueStore::isAllowedKey(name)) return;
        std::lock_guard guard(runtime_->lock());
        auto& values = runtime_->values();
        // Erases under the store's own lock; setValue must not be called from here, since it takes
        // the same non-recursive mutex.
        if (auto it = values.find(name); it != values.end()) values.erase(it);
        return;
    }
    // Without the access group there is nothing to remove; a failed removal
    // leaves nothing for the caller to do either, so its status is not used.
    if (!group_) return;
    items_.remove(SecureItemKey{*group_, std::string(service), std::string(name)});
}

}  // namespace qm
