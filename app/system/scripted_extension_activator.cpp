/*
 * Posts an answer to the main executor with a copy of the newest request's callback, so a later
 * submit() does not redirect an answer already on its way.
 */
#include "app/system/scripted_extension_activator.hpp"

#include <boost/asio/post.hpp>

namespace qm {

void ScriptedExtensionActivator::submit(const std::string& identifier, Callbacks callbacks) {
    requests_.push_back(identifier);
    latest_ = std::move(callbacks);
    // Must follow the assignment to latest_, because finish() copies its callback from there.
    if (answerAtOnce) finish(*answerAtOnce);
}

void ScriptedExtensionActivator::askForApproval() {
    boost::asio::post(mainExecutor_, [callback = latest_.needsUserApproval] {
        if (callback) callback();
    });
}

void ScriptedExtensionActivator::finish(Result result) {
    boost::asio::post(mainExecutor_, [callback = latest_.finished, result] {
        if (callback) callback(result);
    });
}

void ScriptedExtensionActivator::fail(std::string description) {
    boost::asio::post(mainExecutor_, [callback = latest_.failed, description = std::move(description)] {
        if (callback) callback(description);
    });
}

}  // namespace qm
