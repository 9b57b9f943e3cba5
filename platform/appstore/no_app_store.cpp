/*
 * Completes each operation at once with an empty result, so a loop reading updates ends at its
 * first read instead of waiting forever.
 */
#include "platform/appstore/no_app_store.hpp"

namespace qm {

boost::asio::awaitable<std::optional<std::string>> NoAppStore::storefrontCountry() { co_return std::nullopt; }

boost::asio::awaitable<std::vector<StoreProduct>> NoAppStore::products(std::vector<std::string>) { co_return std::vector<StoreProduct>{}; }

boost::asio::awaitable<std::optional<StoreTransaction>> NoAppStore::nextUpdate() { co_return std::nullopt; }

boost::asio::awaitable<void> NoAppStore::finish(std::uint64_t) { co_return; }

}  // namespace qm
