#pragma once

// The machine going to sleep and waking up. Three sources behind one
// interface: systemd-logind on the system bus (the daemon's), and an injected
// one for tests and for machines without a system bus. Handlers run on the
// source's serial queue.

#include <functional>
#include <memory>
#include <string>

#include "platform/runtime/serial_queue.hpp"

namespace qm {

class SleepMonitor {
public:
    struct Handlers {
        // The machine is about to sleep; call `done` (once, from any thread)
        // when ready. Sleep waits for it, within the system's own bound.
        std::function<void(std::function<void()> done)> sleep;
        // The machine woke up.
        std::function<void()> wake;
    };

    virtual ~SleepMonitor() = default;
    // Starts delivering to `handlers`. Call once.
    virtual void start(Handlers handlers) = 0;
    // No handler call starts after the queue has run the stop; a pending
    // sleep is let go.
    virtual void stop() = 0;
};

// Sleep and wake as the caller injects them.
class InjectedSleepMonitor final : public SleepMonitor, public std::enable_shared_from_this<InjectedSleepMonitor> {
public:
    explicit InjectedSleepMonitor(SerialQueue queue) : queue_(std::move(queue)) {}
    void start(Handlers handlers) override;
    void stop() override;
    // Delivers a sleep on the queue; `finished` runs when the handler calls done.
    void injectSleep(std::function<void()> finished = {});
    void injectWake();

private:
    SerialQueue queue_;
    Handlers handlers_;  // on the queue
};

// systemd-logind: holds a "delay" sleep inhibitor while running, delivers
// PrepareForSleep(true) as sleep and lets the inhibitor go when done is
// called, delivers PrepareForSleep(false) as wake and takes a new inhibitor.
class LogindSleepMonitor final : public SleepMonitor, public std::enable_shared_from_this<LogindSleepMonitor> {
public:
    // A monitor on the system bus, or on the bus at `busAddress` when given
    // ("unix:path=..."); nullptr when that bus cannot be reached.
    static std::shared_ptr<LogindSleepMonitor> open(SerialQueue queue, const std::string& busAddress = {});
    ~LogindSleepMonitor() override;

    void start(Handlers handlers) override;
    void stop() override;

    static constexpr const char* inhibitorWho = "ferrowin";
    static constexpr const char* inhibitorWhy = "The tunnel records its state before sleep";

private:
    struct Bus;
    explicit LogindSleepMonitor(SerialQueue queue, std::unique_ptr<Bus> bus);
    void takeInhibitor();
    void releaseInhibitor();
    void watch();
    void process();
    void prepareForSleep(bool sleeping);

    SerialQueue queue_;
    std::unique_ptr<Bus> bus_;
    Handlers handlers_;            // on the queue
    bool stopped_ = false;         // on the queue
    std::uint64_t sleepCount_ = 0;  // on the queue; tells a late done from the current one
    int inhibitor_ = -1;           // on the queue; the held inhibitor's descriptor
};

}  // namespace qm
