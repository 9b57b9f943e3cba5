#pragma once

// A registrar whose answers a test gives.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/post.hpp>
#include <string>
#include <vector>

#include "app/system/push_registrar.hpp"

namespace qm {

class ScriptedPushRegistrar final : public PushRegistrar {
public:
    explicit ScriptedPushRegistrar(boost::asio::any_io_executor mainExecutor)
        : mainExecutor_(std::move(mainExecutor)) {}

    void setHandlers(Handlers handlers) override { handlers_ = std::move(handlers); }
    void registerForRemoteNotifications() override { steps.push_back("register"); }
    void unregisterForRemoteNotifications() override { steps.push_back("unregister"); }

    // The system's answers, each delivered later on the main executor.
    void answerRegistered(Bytes token) {
        boost::asio::post(mainExecutor_, [registered = handlers_.registered, token = std::move(token)] {
            if (registered) registered(token);
        });
    }
    void answerFailed(Error error) {
        boost::asio::post(mainExecutor_, [failed = handlers_.failed, error = std::move(error)] {
            if (failed) failed(error);
        });
    }

    // "register" and "unregister", in order.
    std::vector<std::string> steps;

private:
    boost::asio::any_io_executor mainExecutor_;
    Handlers handlers_;
};

}  // namespace qm
