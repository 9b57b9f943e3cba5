#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace qm {

// One diagnostics event, with the fields the diagnostics service records.
struct DiagnosticsRecord {
    std::string kind;
    std::string network;
    std::string mode;
    double duration = 0;
    std::string node;
    std::string transport;
    std::string code;
    std::string policy;
    std::optional<std::string> domain;
    std::optional<bool> covered;
    std::int64_t count = 1;
    std::optional<std::map<std::string, std::int64_t>> metrics;

    bool operator==(const DiagnosticsRecord&) const = default;
};

}  // namespace qm
