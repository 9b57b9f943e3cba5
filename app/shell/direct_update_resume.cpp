#include "app/shell/direct_update_resume.hpp"

#include <charconv>

#include "platform/core/error.hpp"
#include "platform/store/defaults_store.hpp"

namespace qm {

void DirectUpdateResume::save(DefaultsStore& defaults) const {
    Bytes encoded;
    try {
        encoded = json::encodeBytes(*this);
    } catch (const Error&) {
        // A date that is not a number cannot be written: no record is better
        // than one the next start cannot read.
        defaults.remove(defaultsKey);
        return;
    }
    defaults.setData(defaultsKey, encoded);
}

std::int64_t DirectUpdateResume::buildNumber(const std::optional<std::string>& text) noexcept {
    if (!text) return 0;
    std::string_view digits(*text);
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty()) return 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return 0;
    }
    // Parsed with its sign so that the most negative value still fits.
    const std::string signedText = (negative ? "-" : "") + std::string(digits);
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(signedText.data(), signedText.data() + signedText.size(), value);
    if (error != std::errc() || end != signedText.data() + signedText.size()) return 0;
    return value;
}

}  // namespace qm
