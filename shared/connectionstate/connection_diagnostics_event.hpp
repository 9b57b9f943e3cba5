#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"

namespace qm {

// One diagnostics event: the element of the pending file and of upload
// batches. `count` tells how many recordings the entry stands for (repeats
// within a minute are folded into one).
struct ConnectionDiagnostics::Event {
    std::string id;
    Date at;
    std::string kind;
    std::string platform;
    std::string os;
    std::string version;
    std::string model;
    std::string network;
    std::string mode;
    std::string node;
    std::string transport;
    std::string code;
    std::string policy;
    std::optional<Metrics> metrics;
    std::optional<std::string> domain;
    std::optional<bool> covered;
    std::int64_t durationMs = 0;
    std::int64_t count = 1;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &Event::id),
                          json::field("at", &Event::at),
                          json::field("kind", &Event::kind),
                          json::field("platform", &Event::platform),
                          json::field("os", &Event::os),
                          json::field("version", &Event::version),
                          json::field("model", &Event::model),
                          json::field("network", &Event::network),
                          json::field("mode", &Event::mode),
                          json::field("node", &Event::node),
                          json::field("transport", &Event::transport),
                          json::field("code", &Event::code),
                          json::field("policy", &Event::policy),
                          json::field("metrics", &Event::metrics),
                          json::field("domain", &Event::domain),
                          json::field("covered", &Event::covered),
                          json::field("durationMs", &Event::durationMs),
                          json::field("count", &Event::count)};
    }
    bool operator==(const Event&) const = default;
};

// The content of the pending file: the events recorded under one consent
// period, oldest first, and when the last upload attempt ended.
struct ConnectionDiagnostics::Pending {
    std::string diagnosticID;
    std::vector<Event> events;
    Date lastSent;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("diagnosticID", &Pending::diagnosticID),
                          json::field("events", &Pending::events), json::field("lastSent", &Pending::lastSent)};
    }
    bool operator==(const Pending&) const = default;
};

}  // namespace qm
