/*
 * Serves a minimal login manager on a private bus and lets a test watch its inhibitor locks. The
 * constructor claims the object and the name, then starts the peer, and Inhibit calls land in
 * answerInhibit. That method logs the arguments and keeps a pipe's read end, which heldInhibitors
 * later polls to see whether the lock is gone.
 */
#include "tests/support/fake_logind.hpp"

#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace qm::test {

namespace {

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
    if (!bus_.available() || !peer_.connected()) return;
    available_ = peer_.with([this](sd_bus* bus) {
        return sd_bus_add_object_vtable(bus, &slot_, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                        managerTable, this) >= 0 &&
               sd_bus_request_name(bus, "org.freedesktop.login1", 0) >= 0;
    });
    if (available_) peer_.start();
}

FakeLogind::~FakeLogind() {
    // Stopping comes first because the Inhibit handler uses this object and its descriptor list.
    peer_.stop();
    sd_bus_slot_unref(slot_);
    for (int fd : readEnds_) ::close(fd);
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
    // Once the local write end is closed below, the client's copy is what keeps the pipe open, so
    // its release shows as a hangup.
    const int result = sd_bus_reply_method_return(message, "h", pipe[1]);
    ::close(pipe[1]);  // the reply carries its own copy
    return result;
}

void FakeLogind::emitPrepareForSleep(bool sleeping) {
    peer_.with([&](sd_bus* bus) {
        sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           static_cast<int>(sleeping));
        sd_bus_flush(bus);
    });
}

std::vector<std::vector<std::string>> FakeLogind::inhibitCalls() {
    return peer_.with([this](sd_bus*) { return calls_; });
}

int FakeLogind::heldInhibitors() {
    return peer_.with([this](sd_bus*) {
        int held = 0;
        for (int fd : readEnds_) {
            // POLLHUP is reported even with no events requested, and the zero timeout keeps this
            // from blocking. With three locks handed out and one closed, the count is 2.
            pollfd entry{fd, 0, 0};
            ::poll(&entry, 1, 0);
            if ((entry.revents & POLLHUP) == 0) ++held;
        }
        return held;
    });
}

}  // namespace qm::test
