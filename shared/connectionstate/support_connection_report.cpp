#include "shared/connectionstate/support_connection_report.hpp"

#include <unicode/unistr.h>

#include "platform/text/characters.hpp"
#include "platform/text/regex.hpp"

namespace qm::SupportConnectionReport {
namespace {

const Regex& secrets() {
    static const Regex* regex = new Regex(secretPattern);
    return *regex;
}

// Ill-formed UTF-8 becomes U+FFFD, as text from outside would be on a
// platform whose strings are always Unicode.
std::string wellFormed(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size()))).toUTF8String(out);
    return out;
}

}  // namespace

SharedSecureStore::Account journalAccount(const SharedSecureStore& store) {
    using Account = SharedSecureStore::Account;
    return store.role() == ProcessRole::app ? Account::supportDiagnosticApp : Account::supportDiagnosticTunnel;
}

std::string redact(std::string_view text) {
    std::string redacted;
    try {
        redacted = secrets().replaceAll(wellFormed(text), hiddenText);
    } catch (...) {
        // A text the expression gives up on is hidden whole.
        redacted = std::string(hiddenText);
    }
    return prefixCharacters(redacted, maximumTextCharacters);
}

}  // namespace qm::SupportConnectionReport
