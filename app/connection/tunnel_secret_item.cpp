/*
 * Keeps two items in the secure store and gives out their persistent references for the tunnel's
 * configuration. Both are added first, and an answer of duplicateItem turns into an update plus a
 * lookup for the secret, or a lookup alone for the progress item, so repeated calls keep working
 * on one item per key. store() and remove() build the secret's key through the same helper and so
 * meet the same item.
 */
#include "app/connection/tunnel_secret_item.hpp"

#include "app/connection/connection_texts.hpp"
#include "platform/core/osta_error.hpp"

namespace qm::TunnelSecretItem {
namespace {

SecureItemKey secretKey(const std::string& group) {
    return {group, std::string(secretService), std::string(secretAccount)};
}

}  // namespace

Bytes store(SecureFileStore& items, const std::string& secret, const std::string& accessGroup) {
    const auto key = secretKey(accessGroup);
    const Bytes data = toBytes(secret);
    auto answer = items.addWithReference(key, data);
    if (answer.status == SecureFileStore::duplicateItem) {
        if (int status = items.save(key, data); status != SecureFileStore::success) {
            throw OstaError::message(std::string(ConnectionTexts::secretUpdateFailed) + SecureFileStore::statusText(status));
        }
        answer = items.reference(key);
    }
    // Success with empty data also ends in the throw, since an empty reference would lead to no
    // item.
    if (answer.status == SecureFileStore::success && !answer.data.empty()) return answer.data;
    throw OstaError::message(std::string(ConnectionTexts::secretSaveFailed) + SecureFileStore::statusText(answer.status));
}

std::optional<Bytes> progressReference(SecureFileStore& items, const std::string& accessGroup) {
    const SecureItemKey key{accessGroup, std::string(progressService), std::string(progressAccount)};
    auto answer = items.addWithReference(key, {});
    if (answer.status == SecureFileStore::duplicateItem) answer = items.reference(key);
    if (answer.status == SecureFileStore::success && !answer.data.empty()) return answer.data;
    return std::nullopt;
}

void remove(SecureFileStore& items, const std::string& accessGroup) noexcept {
    items.remove(secretKey(accessGroup));
}

}  // namespace qm::TunnelSecretItem
