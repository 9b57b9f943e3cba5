// Fuzzes the site-name check the browser bridge and the tunnel share, with
// the input as the name itself and as the JSON a browser sends: a name that
// passes is plain lower-case DNS text, unchanged, and passes again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/browser_service_bridge.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

void checkName(const qm::json::Json& value) {
    std::string name;
    try {
        name = qm::BrowserServiceBridge::normalizedDomain(&value);
    } catch (const qm::Error& error) {
        check(error.text() == qm::BrowserServiceBridge::invalidDomainText);
        return;
    }
    check(value.is_string() && name == value.get<std::string>());
    check(!name.empty() && name.size() <= qm::BrowserServiceBridge::maximumDomainBytes);
    check(name.find('.') != std::string::npos);
    for (const char c : name) check((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.');
    const qm::json::Json again = name;
    check(qm::BrowserServiceBridge::normalizedDomain(&again) == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    // Text that is not UTF-8 cannot come in a browser's JSON; as a string
    // value it is still checked.
    checkName(qm::json::Json(text));
    try {
        const auto request = qm::json::parse(text);
        if (request.is_object()) {
            const auto domain = request.find("domain");
            if (domain != request.end()) checkName(*domain);
        } else {
            checkName(request);
        }
    } catch (const qm::Error&) {
    }
    return 0;
}
