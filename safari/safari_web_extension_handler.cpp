/*
 * Turns one browser request into one bridge call. beginRequest takes the message out of the input
 * items on the caller's thread, then spawns a coroutine on the executor that awaits the bridge and
 * completes the context with the reply. The task holds the bridge only by reference, so the bridge
 * context must outlive every task still running.
 */
#include "safari/safari_web_extension_handler.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "app/browserbridge/browser_service_bridge_context.hpp"

namespace qm {
namespace {

// A free function, so that the task owns its arguments.
boost::asio::awaitable<void> answer(const BrowserServiceBridge::Context& bridge, json::Json message,
                                    std::shared_ptr<ExtensionContext> context) {
    json::Json reply = co_await BrowserServiceBridge::handle(bridge, std::move(message));
    json::Json userInfo = json::Json::object();
    userInfo[std::string(SafariWebExtensionHandler::messageKey)] = std::move(reply);
    json::Json item = json::Json::object();
    item[std::string(SafariWebExtensionHandler::userInfoKey)] = std::move(userInfo);
    context->completeRequest(json::Json::array({std::move(item)}));
}

}  // namespace

SafariWebExtensionHandler::SafariWebExtensionHandler(const BrowserServiceBridge::Context& bridge,
                                                     boost::asio::any_io_executor executor)
    : bridge_(bridge), executor_(std::move(executor)) {}

// Checks the type of each level before looking inside it, and returns a copy, so the message does
// not depend on the context's life. [{"userInfo": {"message": {"a": 1}}}] gives {"a": 1}; an empty
// array or a message that is a string gives none.
std::optional<json::Json> SafariWebExtensionHandler::message(const json::Json& inputItems) {
    if (!inputItems.is_array() || inputItems.empty()) return std::nullopt;
    const auto& item = inputItems.front();
    if (!item.is_object()) return std::nullopt;
    const auto userInfo = item.find(userInfoKey);
    if (userInfo == item.end() || !userInfo->is_object()) return std::nullopt;
    const auto message = userInfo->find(messageKey);
    if (message == userInfo->end() || !message->is_object()) return std::nullopt;
    return *message;
}

void SafariWebExtensionHandler::beginRequest(std::shared_ptr<ExtensionContext> context) const {
    auto found = message(context->inputItems());
    if (!found) {
        context->completeRequest(std::nullopt);
        return;
    }
    // handle() never throws, so the task always completes the request.
    boost::asio::co_spawn(executor_, answer(bridge_, std::move(*found), std::move(context)), boost::asio::detached);
}

}  // namespace qm
