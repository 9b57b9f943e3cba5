#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace qm {

// A regular expression compiled once (PCRE2, UTF-8, Unicode properties for \s,
// \d, \w and case folding). Safe for outside text: matching is bounded by
// PCRE2's match limits, and ill-formed UTF-8 in a subject never matches a
// character but is no error. One compiled expression may be used from any
// number of threads at once.
class Regex {
public:
    struct Options {
        bool caseInsensitive = false;
    };

    // Throws a qm::Error (domain "com.quillmere.text") when the pattern does not
    // compile: patterns are the program's own constants.
    explicit Regex(std::string_view pattern, Options options);
    explicit Regex(std::string_view pattern) : Regex(pattern, Options{}) {}

    // True when the expression matches the whole subject, from its first byte
    // to its last (a final newline is not skipped over by "$").
    bool matchesWhole(std::string_view subject) const;
    // True when the expression matches anywhere in the subject.
    bool search(std::string_view subject) const;
    // Every match, left to right and without overlap, replaced by the literal
    // text `replacement` (no "$" references). Throws a qm::Error when PCRE2
    // gives up (a match limit on pathological input).
    std::string replaceAll(std::string_view subject, std::string_view replacement) const;

private:
    struct Compiled;
    std::shared_ptr<const Compiled> compiled_;
};

}  // namespace qm
