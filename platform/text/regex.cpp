#define PCRE2_CODE_UNIT_WIDTH 8
#include "platform/text/regex.hpp"

#include <pcre2.h>

#include "platform/core/error.hpp"

namespace qm {
namespace {

constexpr std::string_view textDomain = "com.quillmere.text";

std::string pcreMessage(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    if (length < 0) return "PCRE2 error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

PCRE2_SPTR subjectPointer(std::string_view subject) {
    // PCRE2 reads nothing when the length is 0, but wants a valid pointer.
    static const char empty = 0;
    return reinterpret_cast<PCRE2_SPTR>(subject.empty() ? &empty : subject.data());
}

}  // namespace

struct Regex::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, Options options) {
    uint32_t flags = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF | PCRE2_DOLLAR_ENDONLY;
    if (options.caseInsensitive) flags |= PCRE2_CASELESS;
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    auto compiled = std::make_shared<Compiled>();
    compiled->code = pcre2_compile(subjectPointer(pattern), pattern.size(), flags,
                                   &errorCode, &errorOffset, nullptr);
    if (!compiled->code) {
        throw Error(std::string(textDomain), errorCode,
                    "Regular expression does not compile at " + std::to_string(errorOffset) + ": " +
                        pcreMessage(errorCode));
    }
    // JIT is a speed-up only; without it the interpreter runs.
    pcre2_jit_compile(compiled->code, PCRE2_JIT_COMPLETE);
    compiled_ = std::move(compiled);
}

namespace {

bool runMatch(const pcre2_code* code, std::string_view subject, bool whole) {
    std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
        pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
    if (!data) throw Error(std::string(textDomain), PCRE2_ERROR_NOMEMORY, "No memory for a regular expression match");
    const uint32_t options = whole ? PCRE2_ANCHORED | PCRE2_ENDANCHORED : 0;
    const int result = pcre2_match(code, subjectPointer(subject), subject.size(), 0, options, data.get(), nullptr);
    // No match, and also a match limit reached on pathological input: a
    // validation that could not be completed does not pass.
    if (result < 0) return false;
    if (!whole) return true;
    // With ill-formed UTF-8 allowed in subjects, the end anchor can be met at
    // the end of the last well-formed run; a whole match must span every byte.
    const PCRE2_SIZE* span = pcre2_get_ovector_pointer(data.get());
    return span[0] == 0 && span[1] == subject.size();
}

}  // namespace

bool Regex::matchesWhole(std::string_view subject) const {
    return runMatch(compiled_->code, subject, true);
}

bool Regex::search(std::string_view subject) const { return runMatch(compiled_->code, subject, false); }

std::string Regex::replaceAll(std::string_view subject, std::string_view replacement) const {
    const uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    std::string out(subject.size() + 64, '\0');
    for (int round = 0; round < 2; ++round) {
        PCRE2_SIZE length = out.size();
        const int result = pcre2_substitute(compiled_->code, subjectPointer(subject), subject.size(), 0, options,
                                            nullptr, nullptr, subjectPointer(replacement),
                                            replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (result >= 0) {
            out.resize(length);
            return out;
        }
        if (result != PCRE2_ERROR_NOMEMORY || round == 1) {
            throw Error(std::string(textDomain), result, "Regular expression replacement failed: " + pcreMessage(result));
        }
        // The first round measured the length the result needs.
        out.assign(length, '\0');
    }
    return out;
}

}  // namespace qm
