/*
 * Joins one daemon and one client on a shared runtime, and carries status events from the client's
 * callback into a record that tests compare with an expected sequence. Client operations are
 * coroutines: run() carries one out on the runtime's executor and hands back its result, and
 * refusal() does the same for one expected to throw. When a VirtualTime is given, the runtime is
 * built on it and the test moves the clock.
 */
#pragma once

// A daemon with scripted providers in a temporary folder, one client of the
// test's own uid, and a record of the status events that client saw.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/scripted_ferrowin.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {

using tunnelhost::TunnelStatus;

class StatusRecord {
public:
    void add(const std::string& identifier, TunnelStatus status) {
        std::lock_guard guard(lock_);
        events_.emplace_back(identifier, status);
    }
    // The statuses reported for `identifier`, in order.
    std::vector<TunnelStatus> statuses(const std::string& identifier) const {
        std::lock_guard guard(lock_);
        std::vector<TunnelStatus> out;
        for (const auto& [id, status] : events_) {
            if (id == identifier) out.push_back(status);
        }
        return out;
    }
    // Compares the whole history of `identifier`, not its latest status. With {connecting,
    // connected} expected, a record that has already gone on to disconnecting no longer matches,
    // and the wait ends false after five seconds.
    bool waitFor(const std::string& identifier, const std::vector<TunnelStatus>& expected) const {
        return waitUntil([&] { return statuses(identifier) == expected; }, std::chrono::seconds(5));
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, TunnelStatus>> events_;
};

class FerrowinTest : public ::testing::Test {
public:
    explicit FerrowinTest(std::shared_ptr<VirtualTime> time = nullptr, FerrowinServer::Limits limits = {})
        : time_(std::move(time)),
          runtime_(time_ ? std::make_unique<Runtime>(2, time_) : std::make_unique<Runtime>(2)),
          ferrowin_(std::make_unique<ScriptedFerrowin>(*runtime_, dir_.path(), limits)),
          client_(newClient()) {
        // Registered in the body because record_, the last member, exists only by then.
        client_->onStatusChange(runtime_->executor(), [this](const std::string& identifier, TunnelStatus status) {
            record_.add(identifier, status);
        });
    }

    ~FerrowinTest() override {
        // The client goes before the daemon it talks to, and before record_, which its callback
        // writes to and which, being declared last, would otherwise be destroyed first.
        client_.reset();
        ferrowin_.reset();
    }

    std::unique_ptr<TunnelManagerClient> newClient() {
        return std::make_unique<TunnelManagerClient>(runtime_->executor(), ferrowin_->socketPath().string());
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime_->executor(), std::move(work));
    }

    // The error a refused operation threw.
    template <class T>
    Error refusal(boost::asio::awaitable<T> work) {
        try {
            run(std::move(work));
        } catch (const Error& error) {
            return error;
        }
        // ADD_FAILURE marks the test failed but carries on, since the ASSERT macros cannot be used
        // in a function that returns a value; the blank error only satisfies the return type.
        ADD_FAILURE() << "the operation was not refused";
        return Error("", 0, "");
    }

    static TunnelProviderManager configuration(bool enabled = true) {
        TunnelProviderManager manager;
        TunnelProviderProtocol protocol;
        protocol.providerBundleIdentifier = std::string(ferrowinProviderIdentifier);
        protocol.serverAddress = "203.0.113.7";
        protocol.passwordReference = Bytes{9, 8, 7};
        protocol.providerConfiguration = PropertyList{{"port", std::int64_t{443}}};
        manager.protocolConfiguration = protocol;
        manager.localizedDescription = "Квиллмир";
        manager.isEnabled = enabled;
        return manager;
    }

    // Returns the identifier from the saved manager, which later calls such as startVPNTunnel()
    // take.
    std::string save(bool enabled = true) {
        return run(client_->saveToPreferences(configuration(enabled))).identifier;
    }

    std::shared_ptr<ScriptedTunnelProvider> provider() { return ferrowin_->providers().latest(); }

    // Declaration order matters: the folder, the time and the runtime must exist before the daemon
    // built from them, and the daemon before newClient() asks for its socket path.
    TempDir dir_;
    std::shared_ptr<VirtualTime> time_;
    std::unique_ptr<Runtime> runtime_;
    std::unique_ptr<ScriptedFerrowin> ferrowin_;
    std::unique_ptr<TunnelManagerClient> client_;
    StatusRecord record_;
};

}  // namespace qm::test
