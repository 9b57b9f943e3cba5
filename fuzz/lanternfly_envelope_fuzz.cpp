// Fuzzes what the browser handler reads of a request: lanternfly-host's
// envelope {"id", "items"} and the handler's message inside the first item.
// An envelope that is accepted has an id and items that are JSON again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "safari/lanternfly_host.hpp"
#include "safari/safari_web_extension_handler.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::string reason;
    const auto envelope = qm::LanternflyHost::parseEnvelope(body, reason);
    if (!envelope) {
        check(!reason.empty());
        return 0;
    }
    // The host hands both on as JSON text; the plug-in parses the items again.
    const auto id = qm::json::parse(envelope->id);
    check(id.is_string() || id.is_number());
    qm::json::Json items;
    try {
        items = qm::json::parse(envelope->items);
    } catch (const qm::Error&) {
        check(false);
    }
    if (const auto message = qm::SafariWebExtensionHandler::message(items)) check(message->is_object());
    return 0;
}
