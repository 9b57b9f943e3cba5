#pragma once

// One request of the browser handler as the handler sees it: the input items
// the host delivered and the one completion it waits for.

#include <optional>

#include "platform/core/json_codec.hpp"

namespace qm {

class ExtensionContext {
public:
    virtual ~ExtensionContext() = default;
    // The input items as delivered (normally an array of item objects).
    virtual const json::Json& inputItems() const = 0;
    // Completes the request with these output items, or with none. Called
    // exactly once per request.
    virtual void completeRequest(std::optional<json::Json> items) = 0;
};

}  // namespace qm
