#pragma once

// The fixed rules of a control-plane request: how a call is classified, the
// time-outs of one attempt, which entry points a large body may go to, and how
// the URL of an attempt is built. AccessAPI::request applies them; they are
// kept apart so that each rule can be checked on its own.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/url.hpp"
#include "shared/controlplane/access_api.hpp"

namespace qm::AccessAPI {

// How one call behaves, decided once from its path and whether it has a body.
struct RequestClass {
    // Quick reads: an overall deadline applies and cuts each attempt short.
    bool bounded = false;
    // May be sent to the next entry point after a server error or a failed
    // attempt; any other request ends as `uncertain` instead.
    bool repeatable = false;
    // Its attempts are recorded in the support report.
    bool traced = false;
};

RequestClass classify(std::string_view path, bool hasBody);

inline constexpr double boundedDeadlineSeconds = 15;
// A body longer than this never goes to the built-in numeric entry point.
inline constexpr std::size_t numericEntryBodyLimit = 16'384;
// Answers of this many bytes or more are not used.
inline constexpr std::size_t answerSizeLimit = 40'000;

struct AttemptTimeouts {
    double idle = 0;   // waiting for data
    double total = 0;  // the whole transfer
};

// The time-outs of one attempt on `entry`. `secondsLeft` is what remains of a
// bounded request's deadline (ignored for other requests).
AttemptTimeouts attemptTimeouts(std::string_view path, const Url& entry, bool bounded, double secondsLeft);

// The entry points a request may use: all of them, or, for a body longer than
// numericEntryBodyLimit, all but those whose host is exactly `numericHost`.
std::vector<Endpoint> endpointsForBody(const std::vector<Endpoint>& endpoints, std::size_t bodySize,
                                      std::string_view numericHost);

// The URL of one attempt: `path` is split at its first "?"; the part before it
// is appended to the entry point's URL as path segments (its "/" separate
// them; it is percent-encoded text: existing escapes stay, other characters
// that a path cannot hold are escaped); the part after it, when there was a
// "?", becomes the query unchanged. Nothing when a part holds a broken escape.
std::optional<Url> requestURL(const Url& entry, std::string_view path);

// One path segment made from text the service sent (an id): every character
// but letters, digits, "-", "_" and "~" is percent-encoded, dots included, so
// the text can neither add segments, start a query, nor step up with "..".
std::string pathSegment(std::string_view text);

}  // namespace qm::AccessAPI
