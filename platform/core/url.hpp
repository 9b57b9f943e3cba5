#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm {

// A URL kept as its text, checked by Boost.URL when it is made. Relative
// references parse too; callers that need an absolute URL check `scheme()`
// and `host()`.
class Url {
public:
    // The empty reference, so that records can hold a required URL field.
    Url() = default;
    static std::optional<Url> parse(std::string_view text);

    const std::string& text() const noexcept { return text_; }
    std::string scheme() const;
    // The host without IPv6 brackets, as written; empty when absent.
    std::string host() const;
    bool hasHost() const;
    bool hasUserInfo() const;
    std::optional<std::uint16_t> port() const;
    // The path as written (percent-encoded).
    std::string encodedPath() const;
    std::optional<std::string> encodedQuery() const;

    // This URL with `segments` appended as path segments, each percent-encoded as
    // one segment (a "/" inside a segment stays in that segment), and the query
    // replaced by `encodedQuery` when given.
    Url appendingPathSegments(const std::vector<std::string>& segments,
                              std::optional<std::string> encodedQuery = std::nullopt) const;

    bool operator==(const Url& other) const { return text_ == other.text_; }

private:
    explicit Url(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

}  // namespace qm
