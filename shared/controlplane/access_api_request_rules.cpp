/*
 * Holds the rules that perform applies to a request: how its path and body classify it, how long
 * an attempt may wait, which entry points may take the body, and how the target URL is put
 * together. The functions keep no state and work from their arguments and constants alone. The
 * class comes first, because its bounded flag decides which time-outs apply.
 */
#include "shared/controlplane/access_api_request_rules.hpp"

#include <algorithm>
#include <array>

#include <boost/url/parse.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/url.hpp>

namespace qm::AccessAPI {
namespace {

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// Matches anywhere in the text, a query included, so new paths containing these words also get the
// long waits and lose the overall deadline.
bool isLongRunning(std::string_view path) { return contains(path, "billing") || contains(path, "customer/payments"); }

// The entry point some deployments put behind a slower front: it gets longer waits.
bool isControlEntry(const Url& entry) { return entry.encodedPath() == "/v1/control"; }

constexpr std::array<std::string_view, 4> repeatablePosts = {
    "v1/access/full-tunnel",
    "v1/access/cats/support/diagnostics",
    "v1/auth/email/request",
    "v1/auth/email/login",
};

}  // namespace

// The whole path is compared, query included: "v1/access/config" is traced, but
// "v1/access/config?x=1" is not. A POST absent from the list counts as non-repeatable, which is
// the cautious default for a new path.
RequestClass classify(std::string_view path, bool hasBody) {
    RequestClass c;
    c.bounded = !hasBody && !isLongRunning(path);
    c.repeatable = !hasBody || std::find(repeatablePosts.begin(), repeatablePosts.end(), path) != repeatablePosts.end();
    c.traced = path == "v1/access/config" || path == "v1/access/full-tunnel";
    return c;
}

AttemptTimeouts attemptTimeouts(std::string_view path, const Url& entry, bool bounded, double secondsLeft) {
    AttemptTimeouts t;
    if (isLongRunning(path)) {
        t.idle = 50;
        t.total = 55;
    } else {
        t.idle = 8;
        t.total = 10;
    }
    // An ordinary request goes from 8 and 10 seconds to 12 and 15; a long-running one keeps its 50
    // and 55.
    if (isControlEntry(entry)) {
        t.idle = std::max(t.idle, 12.0);
        t.total = std::max(t.total, 15.0);
    }
    // These values replace the ones above. With 15 seconds left, an ordinary entry gets 4 idle and
    // 15 in total; with 2.5 left, both are 2.5.
    if (bounded) {
        t.idle = std::min(secondsLeft, isControlEntry(entry) ? 12.0 : 4.0);
        t.total = std::max(secondsLeft, 0.1);
        // The deadline may pass between the check before the attempt and this
        // reading; a wait is never zero or negative.
        t.idle = std::max(t.idle, 0.001);
    }
    return t;
}

std::vector<Endpoint> endpointsForBody(const std::vector<Endpoint>& endpoints, std::size_t bodySize,
                                      std::string_view numericHost) {
    // A body of exactly the limit still goes to all entry points; one byte more drops those on the
    // numeric host.
    if (bodySize <= numericEntryBodyLimit) return endpoints;
    std::vector<Endpoint> out;
    for (const auto& endpoint : endpoints) {
        if (endpoint.url.host() != numericHost) out.push_back(endpoint);
    }
    return out;
}

std::optional<Url> requestURL(const Url& entry, std::string_view path) {
    const auto question = path.find('?');
    const std::string_view before = path.substr(0, question);
    auto parsed = boost::urls::parse_uri_reference(entry.text());
    if (!parsed) return std::nullopt;
    boost::urls::url url(*parsed);
    auto segments = url.encoded_segments();
    if (!before.empty()) {
        // A trailing "/" of the entry point leaves an empty last segment that
        // the first new segment takes the place of.
        if (!segments.empty() && segments.back().empty()) segments.pop_back();
        std::size_t start = 0;
        while (true) {
            const auto slash = before.find('/', start);
            const auto segment = before.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            auto checked = boost::urls::make_pct_string_view(segment);
            if (!checked) return std::nullopt;
            segments.push_back(*checked);
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
    }
    // The first "?" starts the query, and later ones belong to it.
    if (question != std::string_view::npos) {
        auto query = boost::urls::make_pct_string_view(path.substr(question + 1));
        if (!query) return std::nullopt;
        url.set_encoded_query(*query);
    }
    return Url::parse(url.buffer());
}

// Escapes "/" and "." too, so "a/b.c" becomes "a%2Fb%2Ec" and stays one segment when requestURL
// splits the path.
std::string pathSegment(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (const char ch : text) {
        // Without the unsigned type, a byte above 0x7F could be negative and index outside the hex
        // table.
        const auto c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                c == '-' || c == '_' || c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

}  // namespace qm::AccessAPI
