/*
 * Collects diagnostics in memory for a test to look at. Records and samples are appended under one
 * mutex, since the code under test may deliver them from a queue while the test's thread reads.
 * records() returns a copy, while the take calls empty their list, so each returns what came since
 * the one before. Consent is reported but not enforced: whatever arrives is kept, which lets a
 * test catch a caller that records without it.
 */
#pragma once

// A DiagnosticsRecorder that keeps what it is given, with a consent switch.

#include <atomic>
#include <mutex>
#include <vector>

#include "tunnel/provider/diagnostics_recorder.hpp"

namespace qm::test {

class RecordingDiagnostics final : public DiagnosticsRecorder {
public:
    struct Sample {
        std::string reason, network, mode, node, transport;
        Metrics metrics;
        bool urgent = false;
    };

    std::atomic<bool> consent{true};
    mutable std::atomic<int> consentLoads{0};

    bool consentEnabled() const override {
        // Counts the questions, so a test can tell how often consent was looked up.
        ++consentLoads;
        return consent;
    }
    void record(const DiagnosticsRecord& record) override {
        std::lock_guard lock(mutex_);
        records_.push_back(record);
    }
    void sampleResources(const std::string& reason, const std::string& network, const std::string& mode,
                         const std::string& node, const std::string& transport, const Metrics& metrics,
                         bool urgent) override {
        std::lock_guard lock(mutex_);
        samples_.push_back({reason, network, mode, node, transport, metrics, urgent});
    }

    std::vector<DiagnosticsRecord> records() {
        std::lock_guard lock(mutex_);
        return records_;
    }
    std::vector<DiagnosticsRecord> takeRecords() {
        std::lock_guard lock(mutex_);
        return std::exchange(records_, {});
    }
    std::vector<Sample> takeSamples() {
        std::lock_guard lock(mutex_);
        return std::exchange(samples_, {});
    }

private:
    std::mutex mutex_;
    std::vector<DiagnosticsRecord> records_;
    std::vector<Sample> samples_;
};

}  // namespace qm::test
