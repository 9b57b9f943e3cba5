/*
 * Delivers sleep and wake events to handlers on a serial queue, either injected by the caller or
 * taken from logind's PrepareForSleep signal. The logind monitor holds a delay inhibitor while
 * awake, drains the bus connection, then waits for its descriptor to become readable and drains
 * again. A sleep signal hands the handler a completion callback that releases the inhibitor; a
 * wake signal takes a fresh one. Handlers, stop flag, sleep count and inhibitor are touched from
 * queue tasks, so they need no lock. Monitors must be owned by a shared_ptr, because the tasks
 * keep them alive through shared_from_this.
 */
#include "platform/system/sleep_monitor.hpp"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <optional>

#include <boost/asio/posix/stream_descriptor.hpp>

namespace qm {

// --- Injected ---

void InjectedSleepMonitor::start(Handlers handlers) {
    queue_.post([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        self->handlers_ = std::move(handlers);
    });
}

void InjectedSleepMonitor::stop() {
    queue_.post([self = shared_from_this()] { self->handlers_ = {}; });
}

void InjectedSleepMonitor::injectSleep(std::function<void()> finished) {
    queue_.post([self = shared_from_this(), finished = std::move(finished)]() mutable {
        // Without a sleep handler `finished` is dropped and never runs, so a caller must not wait
        // for it before a handler is set.
        if (!self->handlers_.sleep) return;
        self->handlers_.sleep([finished = std::move(finished)] {
            if (finished) finished();
        });
    });
}

void InjectedSleepMonitor::injectWake() {
    queue_.post([self = shared_from_this()] {
        if (self->handlers_.wake) self->handlers_.wake();
    });
}

// --- systemd-logind ---

namespace {
constexpr const char* loginService = "org.freedesktop.login1";
constexpr const char* loginPath = "/org/freedesktop/login1";
constexpr const char* loginManager = "org.freedesktop.login1.Manager";
}  // namespace

struct LogindSleepMonitor::Bus {
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    std::optional<boost::asio::posix::stream_descriptor> descriptor;

    ~Bus() {
        // Without the release, asio would close the descriptor as well, and sd-bus would then
        // close a number that may already belong to something else.
        if (descriptor) {
            // The descriptor is the bus connection's own; sd-bus closes it.
            descriptor->release();
        }
        sd_bus_slot_unref(match);
        sd_bus_flush_close_unref(bus);
    }

    static int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
        // sd-bus stores a "b" value as an int; a C++ bool here would be written past its end.
        int sleeping = 0;
        if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
        static_cast<LogindSleepMonitor*>(userdata)->prepareForSleep(sleeping != 0);
        return 0;
    }
};

std::shared_ptr<LogindSleepMonitor> LogindSleepMonitor::open(SerialQueue queue, const std::string& busAddress) {
    auto bus = std::make_unique<Bus>();
    if (busAddress.empty()) {
        if (sd_bus_open_system(&bus->bus) < 0) return nullptr;
    } else {
        if (sd_bus_new(&bus->bus) < 0) return nullptr;
        // An sd_bus made by hand talks to a plain peer unless marked as a bus client; the mark
        // makes it say hello to the bus and get a name there, which calls to logind need. On each
        // failure path the Bus destructor frees what was made so far.
        if (sd_bus_set_address(bus->bus, busAddress.c_str()) < 0 || sd_bus_set_bus_client(bus->bus, 1) < 0 ||
            sd_bus_start(bus->bus) < 0) {
            return nullptr;
        }
    }
    return std::shared_ptr<LogindSleepMonitor>(new LogindSleepMonitor(std::move(queue), std::move(bus)));
}

LogindSleepMonitor::LogindSleepMonitor(SerialQueue queue, std::unique_ptr<Bus> bus)
    : queue_(std::move(queue)), bus_(std::move(bus)) {}

LogindSleepMonitor::~LogindSleepMonitor() {
    if (inhibitor_ >= 0) ::close(inhibitor_);
}

void LogindSleepMonitor::start(Handlers handlers) {
    queue_.post([self = shared_from_this(), handlers = std::move(handlers)]() mutable {
        // Stopping is final: a start that runs after it does nothing.
        if (self->stopped_) return;
        self->handlers_ = std::move(handlers);
        // The signal reaches the object through a raw pointer: the slot is
        // dropped with the bus, which the object owns.
        if (sd_bus_match_signal(self->bus_->bus, &self->bus_->match, loginService, loginPath, loginManager,
                                "PrepareForSleep", &Bus::onPrepareForSleep, self.get()) < 0) {
            return;
        }
        // Taken only once the signal is subscribed: an inhibitor without the signal would hold up
        // sleeps that this object never hears of.
        self->takeInhibitor();
        self->bus_->descriptor.emplace(self->queue_.executor(), sd_bus_get_fd(self->bus_->bus));
        // The blocking Inhibit call may have read signals into the connection's own queue, where
        // the descriptor no longer shows them as readable, so the queue is drained before the
        // first wait.
        self->process();
    });
}

void LogindSleepMonitor::stop() {
    queue_.post([self = shared_from_this()] {
        self->stopped_ = true;
        self->handlers_ = {};
        self->releaseInhibitor();
        // Ends the pending wait with an error, on which its callback returns without waiting
        // again.
        if (self->bus_->descriptor) self->bus_->descriptor->cancel();
    });
}

void LogindSleepMonitor::takeInhibitor() {
    if (inhibitor_ >= 0) return;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    if (sd_bus_call_method(bus_->bus, loginService, loginPath, loginManager, "Inhibit", &error, &reply, "ssss",
                           "sleep", inhibitorWho, inhibitorWhy, "delay") >= 0) {
        // logind keeps the inhibitor until every copy of this descriptor is closed. Unreferencing
        // the reply closes its copy, which leaves ours as the one that counts. Close-on-exec keeps
        // a started program from holding sleep back, and the minimum of 3 avoids the standard
        // stream numbers. If the call or the copy fails, `inhibitor_` stays -1 and events are
        // still delivered.
        int fd = -1;
        // The descriptor belongs to the reply; keep a copy of our own.
        if (sd_bus_message_read(reply, "h", &fd) >= 0 && fd >= 0) inhibitor_ = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
}

void LogindSleepMonitor::releaseInhibitor() {
    if (inhibitor_ < 0) return;
    ::close(inhibitor_);
    inhibitor_ = -1;
}

// On the queue: handles everything the connection holds, then waits for more.
void LogindSleepMonitor::process() {
    while (!stopped_ && sd_bus_process(bus_->bus, nullptr) > 0) {
    }
    if (!stopped_) watch();
}

void LogindSleepMonitor::watch() {
    // The wait reports one readiness, so process() arms it again after each drain. The weak
    // pointer lets the monitor be destroyed while a wait is pending.
    bus_->descriptor->async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                 [weak = weak_from_this()](const boost::system::error_code& ec) {
                                     auto self = weak.lock();
                                     if (!self || self->stopped_ || ec) return;
                                     self->process();
                                 });
}

void LogindSleepMonitor::prepareForSleep(bool sleeping) {
    if (stopped_) return;
    if (!sleeping) {
        // A sleep whose handler never finished holds nothing past the wake.
        ++sleepCount_;
        // Release comes first because takeInhibitor() does nothing while one is held.
        releaseInhibitor();
        takeInhibitor();
        if (handlers_.wake) handlers_.wake();
        return;
    }
    // Both sleeps and wakes advance the count, so a late done cannot release a newer inhibitor. A
    // first sleep is 1, its wake makes it 2 and the next sleep 3; a done still carrying 1 is then
    // ignored.
    const auto sleep = ++sleepCount_;
    if (!handlers_.sleep) {
        releaseInhibitor();
        return;
    }
    handlers_.sleep([weak = weak_from_this(), sleep, queue = queue_] {
        // The handler may call done from any thread, so the check and the release move back to the
        // queue.
        queue.post([weak, sleep] {
            auto self = weak.lock();
            if (self && self->sleepCount_ == sleep) self->releaseInhibitor();
        });
    });
}

}  // namespace qm
