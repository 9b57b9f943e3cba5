/*
 * Plays an app store from values set beforehand and records the calls made to it. Updates travel
 * from push to nextUpdate either through the queue pending_ or, when a reader is already waiting,
 * straight to the handler kept in waiting_. A reader waits only while the queue is empty and the
 * stream has not ended.
 */
#include "platform/appstore/scripted_app_store.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

namespace asio = boost::asio;

asio::awaitable<std::optional<std::string>> ScriptedAppStore::storefrontCountry() {
    steps.push_back("storefront");
    co_return storefront;
}

asio::awaitable<std::vector<StoreProduct>> ScriptedAppStore::products(std::vector<std::string> ids) {
    std::string list;
    for (const auto& id : ids) list += (list.empty() ? "" : ",") + id;
    steps.push_back("products " + list);
    // Recorded before the failure is thrown, so failed queries are listed too. Results follow the
    // order of known, not of ids.
    productQueries.push_back(ids);
    if (productFailure) throw *productFailure;
    std::vector<StoreProduct> found;
    for (const auto& product : known) {
        if (std::find(ids.begin(), ids.end(), product.id) != ids.end()) found.push_back(product);
    }
    co_return found;
}

asio::awaitable<std::optional<StoreTransaction>> ScriptedAppStore::nextUpdate() {
    // Queued updates go out before the end is reported, even if end was called first.
    if (!pending_.empty()) {
        auto update = std::move(pending_.front());
        pending_.pop_front();
        co_return update;
    }
    if (ended_) co_return std::nullopt;
    // Only one reader may wait at a time, since waiting_ holds a single handler.
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(std::optional<StoreTransaction>)>(
        [this](auto handler) {
            // Resumed later, on the reader's own executor.
            const auto executor = asio::get_associated_executor(handler);
            // The handler can only be moved; the shared box lets the stored function be copied.
            auto box = std::make_shared<decltype(handler)>(std::move(handler));
            waiting_ = [box, executor](std::optional<StoreTransaction> update) {
                asio::post(executor, [box, update = std::move(update)]() mutable { std::move(*box)(std::move(update)); });
            };
        },
        asio::use_awaitable);
}

asio::awaitable<void> ScriptedAppStore::finish(std::uint64_t transactionID) {
    finished.push_back(transactionID);
    co_return;
}

void ScriptedAppStore::deliver(std::optional<StoreTransaction> update) {
    auto resume = std::move(waiting_);
    // Cleared before resuming, so each wait is answered once and the next push is queued unless a
    // new reader waits.
    waiting_ = nullptr;
    resume(std::move(update));
}

void ScriptedAppStore::push(StoreTransaction update) {
    if (waiting_) {
        deliver(std::move(update));
    } else {
        pending_.push_back(std::move(update));
    }
}

void ScriptedAppStore::end() {
    ended_ = true;
    if (waiting_ && pending_.empty()) deliver(std::nullopt);
}

}  // namespace qm
