#include "tests/support/private_bus.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>

#include <fstream>

#include "tests/support/wait.hpp"

extern char** environ;

namespace qm::test {
namespace {

constexpr const char* configHead = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=)";
constexpr const char* configTail = R"(</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// A client of the bus at `address` that the bus has said who it is; null
// when it cannot get in (yet).
sd_bus* openClient(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    const char* name = nullptr;
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0 ||
        sd_bus_get_unique_name(bus, &name) < 0) {
        sd_bus_flush_close_unref(bus);
        return nullptr;
    }
    return bus;
}

}  // namespace

PrivateBus::PrivateBus() {
    const auto socket = dir_.path() / "bus";
    const auto configFile = dir_.path() / "bus.conf";
    std::ofstream(configFile) << configHead << socket.string() << configTail;
    const std::string configArgument = "--config-file=" + configFile.string();
    const char* arguments[] = {"dbus-daemon", "--nofork", "--nopidfile", configArgument.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "dbus-daemon", nullptr, nullptr, const_cast<char* const*>(arguments), environ) != 0) {
        return;
    }
    daemon_ = pid;
    // A loaded machine may take a while to start it, and a daemon that has
    // only just made its socket may not take a client yet: the bus is there
    // once a client got in, so the services a test starts on it find it.
    available_ = waitUntil(
        [&] {
            if (!std::filesystem::exists(socket)) return false;
            sd_bus* client = openClient(address());
            if (!client) return false;
            sd_bus_flush_close_unref(client);
            return true;
        },
        std::chrono::seconds(30));
}

PrivateBus::~PrivateBus() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

std::string PrivateBus::address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

BusPeer::BusPeer(const std::string& address) {
    // The bus may have been made by another process just now: try again for a while.
    waitUntil([&] { return (bus_ = openClient(address)) != nullptr; }, std::chrono::seconds(30));
}

BusPeer::~BusPeer() {
    stop();
    sd_bus_flush_close_unref(bus_);
}

void BusPeer::start() {
    if (bus_ && !thread_.joinable()) thread_ = std::thread([this] { loop(); });
}

void BusPeer::stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
}

std::string BusPeer::uniqueName() {
    return with([](sd_bus* bus) -> std::string {
        const char* name = nullptr;
        if (!bus || sd_bus_get_unique_name(bus, &name) < 0) return {};
        return name;
    });
}

void BusPeer::loop() {
    while (!stopping_) {
        std::lock_guard held(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 10000);  // microseconds: a short turn, so callers get the lock
    }
}

}  // namespace qm::test
