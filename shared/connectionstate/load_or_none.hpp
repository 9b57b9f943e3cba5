#pragma once

#include <optional>

#include "platform/core/error.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

// The record stored under `account`, or none when there is none or it cannot
// be read or decoded: for the steps that skip their part, or count it as
// absent, instead of failing.
template <class T>
std::optional<T> loadOrNone(const SharedSecureStore& store, SharedSecureStore::Account account) {
    try {
        return store.load<T>(account);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace qm
