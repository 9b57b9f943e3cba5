#include "shared/controlplane/runtime_value_store.hpp"

#include <algorithm>

namespace qm::FerrowinRuntime {

bool isAllowedKey(std::string_view key) noexcept {
    return std::find(allowedKeys.begin(), allowedKeys.end(), key) != allowedKeys.end();
}

// Never destroyed, so that no thread still running at exit finds them gone.
std::mutex& lock() {
    static auto* mutex = new std::mutex;
    return *mutex;
}

std::map<std::string, Bytes, std::less<>>& values() {
    static auto* map = new std::map<std::string, Bytes, std::less<>>;
    return *map;
}

std::optional<Bytes> value(std::string_view key) {
    if (!isAllowedKey(key)) return std::nullopt;
    std::lock_guard guard(lock());
    const auto& map = values();
    auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

void setValue(std::optional<Bytes> value, std::string_view key) {
    if (!isAllowedKey(key)) return;
    if (value && value->size() > maximumValueSize) return;
    std::lock_guard guard(lock());
    auto& map = values();
    if (value) {
        map.insert_or_assign(std::string(key), std::move(*value));
    } else if (auto it = map.find(key); it != map.end()) {
        map.erase(it);
    }
}

}  // namespace qm::FerrowinRuntime
