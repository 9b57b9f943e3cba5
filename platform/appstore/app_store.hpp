// The app store the app sells through: its storefront, its products, the
// stream of transaction updates and finishing a delivered transaction. The
// app never starts a purchase or a restore itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace qm {

// A product of the store; only its id is looked at, the rest is kept for the
// screens.
struct StoreProduct {
    std::string id;
    std::string displayPrice;

    bool operator==(const StoreProduct&) const = default;
};

// One transaction update as the store delivers it: verified by the store or
// not. The store's signed form (compact JWS) is checked by the service, never
// here.
struct StoreTransaction {
    std::uint64_t id = 0;
    // The account token the purchase was made for (a UUID text), if any.
    std::optional<std::string> appAccountToken;
    std::string jwsRepresentation;
    bool verified = false;

    bool operator==(const StoreTransaction&) const = default;
};

// Every operation is awaited from the app's main executor.
class AppStore {
public:
    virtual ~AppStore() = default;

    // False when there is no store at all on this system (nothing will ever
    // have a storefront, a product or a transaction).
    virtual bool present() const = 0;

    // The storefront's country code as the store writes it, or none.
    virtual boost::asio::awaitable<std::optional<std::string>> storefrontCountry() = 0;
    // The products of these ids the store knows, in any order; may fail.
    virtual boost::asio::awaitable<std::vector<StoreProduct>> products(std::vector<std::string> ids) = 0;
    // The next transaction update, or none when the stream has ended.
    virtual boost::asio::awaitable<std::optional<StoreTransaction>> nextUpdate() = 0;
    // Tells the store that the transaction has been delivered.
    virtual boost::asio::awaitable<void> finish(std::uint64_t transactionID) = 0;
};

}  // namespace qm
