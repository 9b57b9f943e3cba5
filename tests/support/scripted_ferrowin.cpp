#include "tests/support/scripted_ferrowin.hpp"

#include <chrono>
#include <future>

namespace qm::test {

ScriptedFerrowin::ScriptedFerrowin(Runtime& runtime, const std::filesystem::path& root, FerrowinServer::Limits limits)
    : socketPath_(root / "run" / "ferrowin.sock"), stateDirectory_(root / "state") {
    FerrowinDaemon::Settings settings;
    settings.stateDirectory = stateDirectory_;
    settings.socketPath = socketPath_;
    settings.factory = providers_.factory();
    settings.leftovers = leftovers_;
    settings.network = network_;
    settings.logger = Logger(logs_, "com.quillmere.ferrowin", "daemon");
    settings.limits = limits;
    daemon_ = std::make_unique<FerrowinDaemon>(runtime, std::move(settings));
    daemon_->start();
}

ScriptedFerrowin::~ScriptedFerrowin() {
    if (!daemon_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    daemon_->shutdown([done] { done->set_value(); });
    // A provider the test left stopping holds the shutdown for the stop guard,
    // which may be in virtual time; the daemon then goes without waiting.
    finished.wait_for(std::chrono::seconds(2));
    daemon_.reset();
}

void ScriptedFerrowin::crash() { daemon_.reset(); }

}  // namespace qm::test
