// The store on Linux: there is none. In-app purchase is not offered here; a
// user pays on the web account page.
#pragma once

#include "platform/appstore/app_store.hpp"

namespace qm {

// No storefront, no products, and a stream of updates that is silent: it
// ends without ever delivering a transaction. Finishing does nothing.
class NoAppStore final : public AppStore {
public:
    bool present() const override { return false; }
    boost::asio::awaitable<std::optional<std::string>> storefrontCountry() override;
    boost::asio::awaitable<std::vector<StoreProduct>> products(std::vector<std::string> ids) override;
    boost::asio::awaitable<std::optional<StoreTransaction>> nextUpdate() override;
    boost::asio::awaitable<void> finish(std::uint64_t transactionID) override;
};

}  // namespace qm
