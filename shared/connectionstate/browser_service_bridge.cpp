#include "shared/connectionstate/browser_service_bridge.hpp"

#include <boost/url/parse.hpp>

#include "platform/core/osta_error.hpp"

namespace qm::BrowserServiceBridge {

namespace {

[[noreturn]] void refuse() { throw OstaError::message(std::string(invalidDomainText)); }

bool isLabelCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
}

// For "a.bc" the pieces start at 0 and 2, then start becomes 5, past the size of 4, and the loop
// ends. Empty pieces must be skipped before front() and back() are used.
bool labelsAreValid(std::string_view host) {
    std::size_t start = 0;
    while (start <= host.size()) {
        auto end = host.find('.', start);
        if (end == std::string_view::npos) end = host.size();
        const auto label = host.substr(start, end - start);
        start = end + 1;
        if (label.empty()) continue;  // "a..b": the empty piece is skipped
        if (label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
        for (char c : label) {
            if (!isLabelCharacter(c)) return false;
        }
    }
    return true;
}

std::string lowercasedASCII(std::string_view text) {
    std::string lowered(text);
    for (auto& c : lowered) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lowered;
}

}  // namespace

std::string normalizedDomain(const json::Json* value) {
    if (value == nullptr || !value->is_string()) refuse();
    const auto& text = value->get_ref<const std::string&>();
    if (text.size() > maximumDomainBytes) refuse();
    const std::string candidate = "https://" + text;  // the parsed view points into it
    const auto parsed = boost::urls::parse_uri(candidate);
    if (!parsed) refuse();
    const auto& url = *parsed;
    if (!url.has_authority() || url.encoded_host().empty()) refuse();
    // The host as written, without case folding. Only ASCII letters change
    // case here: anything else in a host name fails the parse or the labels.
    const std::string host(url.encoded_host());
    // Only the input is lowered: "Example.com" differs from "example.com" and fails, as does
    // "example.com:443", whose host lacks the port.
    if (host != lowercasedASCII(text)) refuse();
    // A bracketed IPv6 literal such as "[::1]" equals its own text, so it gets this far.
    if (host.find(':') != std::string::npos) refuse();
    if (host.find('.') == std::string::npos) refuse();
    if (!url.encoded_path().empty() || url.has_query() || url.has_fragment() || url.has_userinfo()) refuse();
    if (!labelsAreValid(host)) refuse();
    return host;
}

}  // namespace qm::BrowserServiceBridge
