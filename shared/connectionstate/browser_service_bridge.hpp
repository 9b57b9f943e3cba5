#pragma once

// The browser service bridge's rule for the site names the browsers send.
// The bridge keeps no state, so it is a set of functions; this file holds the
// part that the tunnel needs as well (its "browser-site-status" message takes
// the same names), so that both programs apply one check.

#include <string>
#include <string_view>

#include "platform/core/json_codec.hpp"

namespace qm::BrowserServiceBridge {

// The text of every refusal of a site name.
inline constexpr std::string_view invalidDomainText = "Открой обычный сайт с доменным именем";
// Longest name taken, in UTF-8 bytes.
inline constexpr std::size_t maximumDomainBytes = 253;

// The host name in `value` (absent: nullptr) when it is a plain lower-case
// DNS name of at least two labels: a string of at most 253 UTF-8 bytes that,
// after "https://", parses as a URL whose host, exactly as written, is the
// whole lower-cased value (so capitals, a port, a path, user information, a
// query or a fragment fail), without ":", with a ".", and whose labels (empty
// ones between two dots skipped) have 1 to 63 ASCII letters, digits or "-",
// neither first nor last being "-". Otherwise throws
// OstaError::message(invalidDomainText). Pure.
std::string normalizedDomain(const json::Json* value);

}  // namespace qm::BrowserServiceBridge
