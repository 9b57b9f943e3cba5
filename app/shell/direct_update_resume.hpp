#pragma once

// The record that lets the app reconnect after an update relaunched it: which
// build stopped the tunnel, in which mode and when.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm {

class DefaultsStore;

// Stored as JSON data (platform form: `createdAt` as seconds since
// 2001-01-01) in the user defaults under "quillmere.direct.updateResume";
// there is at most one.
struct DirectUpdateResume {
    static constexpr std::string_view defaultsKey = "quillmere.direct.updateResume";

    std::int64_t sourceBuild = 0;
    std::string mode;
    Date createdAt;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("sourceBuild", &DirectUpdateResume::sourceBuild),
                          json::field("mode", &DirectUpdateResume::mode),
                          json::field("createdAt", &DirectUpdateResume::createdAt)};
    }

    // Stores the record's JSON under the key; a record that cannot be
    // encoded removes the key instead. Throws the store's file error.
    void save(DefaultsStore& defaults) const;

    // A build number as the program's "CFBundleVersion" gives it: an optional
    // sign and at least one decimal digit, nothing else, within 64 bits.
    // Anything else (a missing value, "1.2", " 7") is 0.
    static std::int64_t buildNumber(const std::optional<std::string>& text) noexcept;
};

}  // namespace qm
