/*
 * Compiles one PCRE2 expression and tests whole texts against it. The compiled code is not changed
 * after the constructor, and a match takes match data of its own, so concurrent calls share no
 * scratch memory.
 */
#include "tunnel/transport/pattern.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <stdexcept>
#include <string>

namespace qm {

struct Pattern::Compiled {
    pcre2_code* code = nullptr;
    ~Compiled() { pcre2_code_free(code); }
};

Pattern::Pattern(std::string_view expression) : compiled_(std::make_unique<Compiled>()) {
    int errorCode = 0;
    PCRE2_SIZE errorOffset = 0;
    compiled_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                    PCRE2_DOLLAR_ENDONLY, &errorCode, &errorOffset, nullptr);
    if (compiled_->code == nullptr) throw std::invalid_argument("pattern does not compile: " + std::string(expression));
}

// Defaulted here, where Compiled is complete, because unique_ptr must see its destructor.
Pattern::~Pattern() = default;

bool Pattern::matchesWhole(std::string_view text) const {
    pcre2_match_data* data = pcre2_match_data_create_from_pattern(compiled_->code, nullptr);
    if (data == nullptr) throw std::bad_alloc();
    const int rc = pcre2_match(compiled_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                               PCRE2_ANCHORED | PCRE2_ENDANCHORED, data, nullptr);
    pcre2_match_data_free(data);
    // Errors such as a reached match limit are negative too and count as no match.
    return rc >= 0;
}

}  // namespace qm
