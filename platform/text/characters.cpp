#include "platform/text/characters.hpp"

#include <memory>

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include "platform/core/error.hpp"

namespace qm {
namespace {

// Making a break iterator loads rules; one per thread is kept, since an
// iterator must not be shared between threads.
icu::BreakIterator& characterIterator() {
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        if (U_FAILURE(status) || !made) {
            throw Error("com.quillmere.text", 1, std::string("ICU character iterator: ") + u_errorName(status));
        }
        return made;
    }();
    return *iterator;
}

// Runs `visit` over the boundaries of the text; `visit` returns false to stop.
// Boundaries are byte offsets into the UTF-8 text.
template <class Visit>
void forEachBoundary(std::string_view utf8, Visit visit) {
    if (utf8.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* text = utext_openUTF8(nullptr, utf8.data(), static_cast<int64_t>(utf8.size()), &status);
    if (U_FAILURE(status)) {
        throw Error("com.quillmere.text", 1, std::string("ICU text: ") + u_errorName(status));
    }
    std::unique_ptr<UText, decltype(&utext_close)> guard(text, utext_close);
    auto& iterator = characterIterator();
    iterator.setText(text, status);
    if (U_FAILURE(status)) {
        throw Error("com.quillmere.text", 1, std::string("ICU text: ") + u_errorName(status));
    }
    iterator.first();
    for (int32_t boundary = iterator.next(); boundary != icu::BreakIterator::DONE; boundary = iterator.next()) {
        if (!visit(static_cast<std::size_t>(boundary))) break;
    }
    // Leave the iterator holding no pointer into the caller's text.
    UText* empty = utext_openUTF8(nullptr, "", 0, &status);
    iterator.setText(empty, status);
    utext_close(empty);
}

}  // namespace

std::size_t characterCount(std::string_view utf8) {
    std::size_t count = 0;
    forEachBoundary(utf8, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string prefixCharacters(std::string_view utf8, std::size_t count) {
    if (count == 0) return {};
    std::size_t seen = 0;
    std::size_t end = utf8.size();
    forEachBoundary(utf8, [&](std::size_t boundary) {
        if (++seen == count) {
            end = boundary;
            return false;
        }
        return true;
    });
    return std::string(utf8.substr(0, end));
}

}  // namespace qm
