/*
 * Keeps a URL as its original text and parses that text again with Boost.URL for each question
 * about its parts, so the accessors hand out strings of their own and not views. Url::parse is the
 * gate that turns malformed text away; the accessors rely on it, because view() throws on text
 * that does not parse. An empty string is a valid relative reference, so a default-made Url works
 * too.
 */
#include "platform/core/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

namespace qm {

std::optional<Url> Url::parse(std::string_view text) {
    auto parsed = boost::urls::parse_uri_reference(text);
    if (!parsed) return std::nullopt;
    return Url(std::string(text));
}

namespace {
// The returned view points into `text`, which must outlive it.
boost::urls::url_view view(const std::string& text) {
    // The text was checked when the Url was made.
    return boost::urls::parse_uri_reference(text).value();
}
}  // namespace

std::string Url::scheme() const { return std::string(view(text_).scheme()); }

std::string Url::host() const {
    auto v = view(text_);
    if (!v.has_authority()) return {};
    return std::string(v.encoded_host_address());
}

bool Url::hasHost() const {
    auto v = view(text_);
    return v.has_authority() && !v.encoded_host().empty();
}

bool Url::hasUserInfo() const { return view(text_).has_userinfo(); }

std::optional<std::uint16_t> Url::port() const {
    auto v = view(text_);
    // A colon with no digits after it counts as no port.
    if (!v.has_port() || v.port().empty()) return std::nullopt;
    return v.port_number();
}

std::string Url::encodedPath() const { return std::string(view(text_).encoded_path()); }

std::optional<std::string> Url::encodedQuery() const {
    auto v = view(text_);
    if (!v.has_query()) return std::nullopt;
    return std::string(v.encoded_query());
}

Url Url::appendingPathSegments(const std::vector<std::string>& segments,
                               std::optional<std::string> encodedQuery) const {
    boost::urls::url u(view(text_));
    auto path = u.segments();
    // A trailing "/" leaves an empty last segment; the new segments replace it.
    if (!path.empty() && path.back().empty()) path.pop_back();
    for (const auto& segment : segments) path.push_back(segment);
    if (encodedQuery) u.set_encoded_query(*encodedQuery);
    return Url(std::string(u.buffer()));
}

}  // namespace qm
