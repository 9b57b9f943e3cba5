#pragma once

// Log lines of the programs: a logger names its subsystem and category and
// writes through one sink, chosen by the program's main (stderr, which
// journald reads under systemd) or by a test (a capturing sink).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// Levels, lowest first. `notice` is the default level of a line that states
// no other.
enum class LogLevel { debug, info, notice, error };

std::string_view logLevelName(LogLevel level) noexcept;

struct LogEntry {
    LogLevel level;
    std::string subsystem;
    std::string category;
    std::string message;
};

class LogSink {
public:
    virtual ~LogSink() = default;
    // Called from any thread; an implementation serialises its own writes.
    virtual void write(const LogEntry& entry) = 0;
};

// Writes one line per entry to stderr. Under systemd (JOURNAL_STREAM set) each
// line starts with its syslog priority ("<6>"), so the journal keeps levels.
class StderrLogSink final : public LogSink {
public:
    explicit StderrLogSink(LogLevel minimum = LogLevel::info);
    void write(const LogEntry& entry) override;

private:
    LogLevel minimum_;
    bool journal_;
    std::mutex mutex_;
};

// Keeps every entry, for tests that check exact log lines.
class CapturingLogSink final : public LogSink {
public:
    void write(const LogEntry& entry) override;
    std::vector<LogEntry> entries() const;
    // The messages alone, in order.
    std::vector<std::string> messages() const;
    bool contains(std::string_view message) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<LogEntry> entries_;
};

// A cheap value: copies share the sink. A logger without a sink drops lines.
class Logger {
public:
    Logger() = default;
    Logger(std::shared_ptr<LogSink> sink, std::string subsystem, std::string category);

    void log(LogLevel level, std::string message) const;
    void debug(std::string message) const { log(LogLevel::debug, std::move(message)); }
    void info(std::string message) const { log(LogLevel::info, std::move(message)); }
    void notice(std::string message) const { log(LogLevel::notice, std::move(message)); }
    void error(std::string message) const { log(LogLevel::error, std::move(message)); }

    // The same sink and subsystem under another category.
    Logger withCategory(std::string category) const;
    const std::shared_ptr<LogSink>& sink() const noexcept { return sink_; }

private:
    std::shared_ptr<LogSink> sink_;
    std::string subsystem_;
    std::string category_;
};

}  // namespace qm
