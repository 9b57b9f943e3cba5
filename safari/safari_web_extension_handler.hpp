#pragma once

// The browser handler's own code: unwraps each message of the browser
// extension, hands it to the browser service bridge and returns the bridge's
// reply as the one output item.

#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "safari/extension_context.hpp"

namespace qm {

namespace BrowserServiceBridge {
class Context;
}

class SafariWebExtensionHandler {
public:
    // The item's key that holds the message, and the message's key within it.
    static constexpr std::string_view userInfoKey = "userInfo";
    static constexpr std::string_view messageKey = "message";

    // The bridge runs on `executor` (the plug-in's runtime), never on the
    // host's thread.
    SafariWebExtensionHandler(const BrowserServiceBridge::Context& bridge, boost::asio::any_io_executor executor);

    // Returns at once. An unusable request (no items, a first item that is no
    // item object, no "userInfo" object, no message, a message that is not an
    // object) is completed here with no items; otherwise a task awaits the
    // bridge with the message and completes the request with one item
    // {"userInfo": {"message": reply}}. Items after the first are ignored.
    void beginRequest(std::shared_ptr<ExtensionContext> context) const;

    // The message of a request, or none when the request is unusable.
    static std::optional<json::Json> message(const json::Json& inputItems);

private:
    const BrowserServiceBridge::Context& bridge_;
    boost::asio::any_io_executor executor_;
};

}  // namespace qm
