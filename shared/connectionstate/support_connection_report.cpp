#include "shared/connectionstate/support_connection_report.hpp"

#include <optional>

#include <unicode/unistr.h>

#include "platform/text/characters.hpp"
#include "platform/text/regex.hpp"

namespace qm::SupportConnectionReport {
namespace {

using Account = SharedSecureStore::Account;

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

template <class T>
std::optional<T> loadQuietly(const SharedSecureStore& store, Account account) {
    try {
        return store.load<T>(account);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

Account journalAccount(const SharedSecureStore& store) {
    return store.role() == ProcessRole::app ? Account::supportDiagnosticApp : Account::supportDiagnosticTunnel;
}

std::mutex& lock() {
    static std::mutex* mutex = new std::mutex();
    return *mutex;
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

void record(const SharedSecureStore& store, const Clock& clock, std::string_view stage, std::string_view node,
            std::string_view transport, std::string_view detail) noexcept {
    try {
        std::lock_guard guard(lock());
        auto marker = loadQuietly<Marker>(store, Account::supportDiagnosticMarker);
        if (!marker) return;
        const Date now = clock.now();
        // No lower bound: a start later than the local clock still counts.
        if (!(now - marker->started <= recordingWindow)) return;

        const Account account = journalAccount(store);
        auto journal = loadQuietly<Journal>(store, account);
        if (!journal || journal->id != marker->id) journal = Journal{marker->id, {}};
        if (journal->events.size() >= maximumJournalEvents) return;

        journal->events.push_back(
            Event{iso8601::formatWholeSeconds(now), redact(stage), redact(node), redact(transport), redact(detail)});
        store.save(*journal, account);
    } catch (...) {
        // Recording is a side channel: the event is lost, the caller never hears of it.
    }
}

}  // namespace qm::SupportConnectionReport
