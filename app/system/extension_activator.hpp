#pragma once

// The seam to the system's installer of the tunnel service: one activation
// request at a time, answered through callbacks.

#include <functional>
#include <string>

namespace qm {

// Submits a request to make the tunnel service ready. Every callback runs on
// the main executor the activator was made with, never inside submit().
// A request ends with exactly one of `finished` and `failed`; `needsUserApproval`
// may come before, while the user is being asked to allow it. A submitted
// request cannot be withdrawn.
class ExtensionActivator {
public:
    enum class Result { completed, willCompleteAfterReboot };

    struct Callbacks {
        std::function<void()> needsUserApproval;
        std::function<void(Result)> finished;
        // The failure's description, for the user.
        std::function<void(std::string)> failed;
    };

    virtual ~ExtensionActivator() = default;
    virtual void submit(const std::string& identifier, Callbacks callbacks) = 0;
};

}  // namespace qm
