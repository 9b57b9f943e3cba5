#include "tests/support/fake_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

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

int onInhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
    return static_cast<FakeLogind*>(userdata)->answerInhibit(message);
}

const sd_bus_vtable managerTable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", onInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace

FakeLogind::FakeLogind() {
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
    if (!waitUntil([&] { return std::filesystem::exists(socket); })) return;
    if (sd_bus_new(&bus_) < 0) return;
    if (sd_bus_set_address(bus_, address().c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0) {
        return;
    }
    if (sd_bus_add_object_vtable(bus_, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                 managerTable, this) < 0) {
        return;
    }
    if (sd_bus_request_name(bus_, "org.freedesktop.login1", 0) < 0) return;
    available_ = true;
    thread_ = std::thread([this] { loop(); });
}

FakeLogind::~FakeLogind() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
    sd_bus_slot_unref(slot_);
    sd_bus_flush_close_unref(bus_);
    for (int fd : readEnds_) ::close(fd);
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

std::string FakeLogind::address() const { return "unix:path=" + (dir_.path() / "bus").string(); }

void FakeLogind::loop() {
    while (!stopping_) {
        std::lock_guard lock(mutex_);
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        sd_bus_wait(bus_, 10000);  // microseconds: a short turn, so callers get the lock
    }
}

int FakeLogind::answerInhibit(sd_bus_message* message) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (sd_bus_message_read(message, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
    calls_.push_back({what, who, why, mode});
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return -errno;
    readEnds_.push_back(pipe[0]);
    const int result = sd_bus_reply_method_return(message, "h", pipe[1]);
    ::close(pipe[1]);  // the reply carries its own copy
    return result;
}

void FakeLogind::emitPrepareForSleep(bool sleeping) {
    std::lock_guard lock(mutex_);
    sd_bus_emit_signal(bus_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                       static_cast<int>(sleeping));
    sd_bus_flush(bus_);
}

std::vector<std::vector<std::string>> FakeLogind::inhibitCalls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

int FakeLogind::heldInhibitors() {
    std::lock_guard lock(mutex_);
    int held = 0;
    for (int fd : readEnds_) {
        pollfd entry{fd, 0, 0};
        ::poll(&entry, 1, 0);
        if ((entry.revents & POLLHUP) == 0) ++held;
    }
    return held;
}

}  // namespace qm::test
