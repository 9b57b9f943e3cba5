#pragma once

// An activator whose answers a test gives, one request at a time.

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "app/system/extension_activator.hpp"

namespace qm {

class ScriptedExtensionActivator final : public ExtensionActivator {
public:
    explicit ScriptedExtensionActivator(boost::asio::any_io_executor mainExecutor)
        : mainExecutor_(std::move(mainExecutor)) {}

    void submit(const std::string& identifier, Callbacks callbacks) override;

    // When set, every request is answered with this at once (delivered later
    // on the main executor); otherwise the test answers.
    std::optional<Result> answerAtOnce;

    // The identifiers of every request, in order.
    const std::vector<std::string>& requests() const noexcept { return requests_; }
    // The answers to the newest request; each is delivered later on the main
    // executor, as the system's would be.
    void askForApproval();
    void finish(Result result);
    void fail(std::string description);

private:
    boost::asio::any_io_executor mainExecutor_;
    std::vector<std::string> requests_;
    Callbacks latest_;
};

}  // namespace qm
