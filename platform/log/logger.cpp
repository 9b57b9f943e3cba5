/*
 * Turns log calls into entries and hands them to a shared sink. A Logger adds its subsystem and
 * category to the message; the stderr sink filters by level and writes one formatted line, while
 * the capturing sink stores entries for later queries. Both sinks guard their shared state with a
 * mutex, so threads may log at once.
 */
#include "platform/log/logger.hpp"

#include <cstdio>
#include <cstdlib>

namespace qm {

std::string_view logLevelName(LogLevel level) noexcept {
    switch (level) {
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::error: return "error";
    }
    // Reached only by a value outside the enumerators, which priority() also treats as notice.
    return "notice";
}

namespace {
// syslog priorities: debug 7, info 6, notice 5, err 3.
int priority(LogLevel level) {
    switch (level) {
    case LogLevel::debug: return 7;
    case LogLevel::info: return 6;
    case LogLevel::notice: return 5;
    case LogLevel::error: return 3;
    }
    return 5;
}
}  // namespace

StderrLogSink::StderrLogSink(LogLevel minimum)
    : minimum_(minimum), journal_(std::getenv("JOURNAL_STREAM") != nullptr) {}

void StderrLogSink::write(const LogEntry& entry) {
    // Relies on the levels being declared lowest first: with a minimum of info, debug is dropped
    // and info passes.
    if (entry.level < minimum_) return;
    std::string line;
    if (journal_) {
        line = "<" + std::to_string(priority(entry.level)) + ">";
    } else {
        line = std::string(logLevelName(entry.level)) + " ";
    }
    // An info entry ends up as "<6>net[tls] hi" for the journal and "info net[tls] hi" otherwise.
    line += entry.subsystem + "[" + entry.category + "] " + entry.message + "\n";
    // The line is built before locking, so the lock covers just the write and flush that must not
    // interleave.
    std::lock_guard lock(mutex_);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

void CapturingLogSink::write(const LogEntry& entry) {
    std::lock_guard lock(mutex_);
    entries_.push_back(entry);
}

std::vector<LogEntry> CapturingLogSink::entries() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so later writes do not change what the caller holds.
    return entries_;
}

std::vector<std::string> CapturingLogSink::messages() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    out.reserve(entries_.size());
    for (const auto& entry : entries_) out.push_back(entry.message);
    return out;
}

bool CapturingLogSink::contains(std::string_view message) const {
    std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.message == message) return true;
    }
    return false;
}

void CapturingLogSink::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
}

Logger::Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category)
    : sink_(std::move(sink)), subsystem_(std::move(subsystem)), category_(std::move(category)) {}

void Logger::log(LogLevel level, std::string message) const {
    if (!sink_) return;
    sink_->write(LogEntry{level, subsystem_, category_, std::move(message)});
}

Logger Logger::withCategory(std::string category) const {
    return Logger(sink_, subsystem_, std::move(category));
}

}  // namespace qm
