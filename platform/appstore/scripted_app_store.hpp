// A store for tests: storefront and products as the test sets them, the
// transaction updates the test pushes, and a record of what was asked and
// finished. Use it from one thread (the app's main thread).
#pragma once

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>


#include "platform/core/error.hpp"
#include "platform/appstore/app_store.hpp"

namespace qm {

class ScriptedAppStore final : public AppStore {
public:
    bool present() const override { return true; }
    boost::asio::awaitable<std::optional<std::string>> storefrontCountry() override;
    // Fails with `productFailure` when set; otherwise the known products
    // among `ids`, in the order they were made known.
    boost::asio::awaitable<std::vector<StoreProduct>> products(std::vector<std::string> ids) override;
    boost::asio::awaitable<std::optional<StoreTransaction>> nextUpdate() override;
    boost::asio::awaitable<void> finish(std::uint64_t transactionID) override;

    // Delivers an update to the waiting reader (resumed later on its own
    // executor), or keeps it for the next read.
    void push(StoreTransaction update);
    // Ends the stream once the kept updates are read.
    void end();

    std::optional<std::string> storefront;
    std::vector<StoreProduct> known;
    std::optional<Error> productFailure;

    std::vector<std::string> steps;                  // "storefront", "products a,b"
    std::vector<std::vector<std::string>> productQueries;
    std::vector<std::uint64_t> finished;
    bool reading() const { return static_cast<bool>(waiting_); }

private:
    void deliver(std::optional<StoreTransaction> update);

    std::deque<StoreTransaction> pending_;
    bool ended_ = false;
    // Resumes the reader that waits for an update, if any.
    std::function<void(std::optional<StoreTransaction>)> waiting_;
};

}  // namespace qm
