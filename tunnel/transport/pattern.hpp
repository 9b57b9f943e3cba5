#pragma once

#include <memory>
#include <string_view>

namespace qm {

// A compiled regular expression (PCRE2, byte mode) for checking texts that
// come from outside. Immutable once made; safe to share between threads.
class Pattern {
public:
    // Throws std::invalid_argument when `expression` does not compile.
    explicit Pattern(std::string_view expression);
    ~Pattern();
    Pattern(const Pattern&) = delete;
    Pattern& operator=(const Pattern&) = delete;

    // True when the whole of `text` matches (a trailing newline is not
    // forgiven).
    bool matchesWhole(std::string_view text) const;

private:
    struct Compiled;
    std::unique_ptr<Compiled> compiled_;
};

}  // namespace qm
