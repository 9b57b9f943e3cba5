/*
 * Orders two Debian package versions and checks whether a text is one. Both functions cut the text
 * with the same split, so the parts that are checked are the parts that are compared. The
 * comparison goes through epoch, upstream and revision in turn, and the first difference decides.
 * It does not check its input: malformed text still gets an order.
 */
#include "platform/update/debian_version.hpp"

#include <cctype>
#include <string>

namespace qm::update {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Views into the text given to split, valid only as long as that text; an absent part is an empty
// view.
struct Parts {
    std::string_view epoch;
    std::string_view upstream;
    std::string_view revision;
};

// Cuts at the first colon and the last dash, so "1:2.0-rc1-3" gives epoch "1", upstream "2.0-rc1"
// and revision "3".
Parts split(std::string_view text) {
    Parts parts;
    const auto colon = text.find(':');
    if (colon != std::string_view::npos) {
        parts.epoch = text.substr(0, colon);
        text.remove_prefix(colon + 1);
    }
    const auto dash = text.rfind('-');
    if (dash != std::string_view::npos) {
        parts.revision = text.substr(dash + 1);
        text = text.substr(0, dash);
    }
    parts.upstream = text;
    return parts;
}

// The weight of one character in the non-digit runs: "~" below the end of
// the text, the end below letters, letters below everything else.
int weight(char c) {
    if (c == '~') return -1;
    if (isLetter(c)) return static_cast<unsigned char>(c);
    // The offset lifts the other characters above the letters: "+" is 43 + 256 = 299, while "z" is
    // 122.
    return static_cast<unsigned char>(c) + 256;
}

// Compares two digit runs as numbers of any length (leading zeros ignored).
int compareNumbers(std::string_view a, std::string_view b) {
    while (!a.empty() && a.front() == '0') a.remove_prefix(1);
    while (!b.empty() && b.front() == '0') b.remove_prefix(1);
    // Without leading zeros the longer run is the larger number, so nothing is converted and
    // nothing can overflow: "10" beats "9" by its length.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    const int order = a.compare(b);
    return order < 0 ? -1 : order > 0 ? 1 : 0;
}

// Takes a non-digit run and a digit run in turn. For "1.0~rc1" against "1.0", the 1, the dot and
// the 0 match, then "~" weighs -1 against 0 for the end, so the first sorts before.
int comparePart(std::string_view a, std::string_view b) {
    while (!a.empty() || !b.empty()) {
        // The non-digit run, character by character ("end" weighs 0).
        while ((!a.empty() && !isDigit(a.front())) || (!b.empty() && !isDigit(b.front()))) {
            const int left = a.empty() || isDigit(a.front()) ? 0 : weight(a.front());
            const int right = b.empty() || isDigit(b.front()) ? 0 : weight(b.front());
            if (left != right) return left < right ? -1 : 1;
            if (!a.empty() && !isDigit(a.front())) a.remove_prefix(1);
            if (!b.empty() && !isDigit(b.front())) b.remove_prefix(1);
        }
        std::size_t digitsA = 0, digitsB = 0;
        while (digitsA < a.size() && isDigit(a[digitsA])) ++digitsA;
        while (digitsB < b.size() && isDigit(b[digitsB])) ++digitsB;
        if (const int order = compareNumbers(a.substr(0, digitsA), b.substr(0, digitsB))) return order;
        a.remove_prefix(digitsA);
        b.remove_prefix(digitsB);
    }
    return 0;
}

}  // namespace

int compareDebianVersions(std::string_view a, std::string_view b) {
    const Parts left = split(a);
    const Parts right = split(b);
    if (const int order = compareNumbers(left.epoch, right.epoch)) return order;
    if (const int order = comparePart(left.upstream, right.upstream)) return order;
    // An empty digit run counts as 0, so a missing revision equals "0": "1.0" and "1.0-0" compare
    // as equal.
    return comparePart(left.revision, right.revision);
}

bool isDebianVersion(std::string_view text) {
    if (text.empty() || text.size() > 128) return false;
    const Parts parts = split(text);
    // Searches the text itself, because an empty epoch part cannot tell ":1.0", which is refused,
    // from "1.0".
    if (text.find(':') != std::string_view::npos) {
        if (parts.epoch.empty()) return false;
        for (char c : parts.epoch) {
            if (!isDigit(c)) return false;
        }
    }
    if (parts.upstream.empty() || !isDigit(parts.upstream.front())) return false;
    for (char c : parts.upstream) {
        // A colon gets this far only after an epoch, since split cuts at the first one: "1:2:3"
        // has the upstream part "2:3".
        if (!isDigit(c) && !isLetter(c) && std::string_view(".+~-:").find(c) == std::string_view::npos) return false;
    }
    if (text.rfind('-') != std::string_view::npos && parts.revision.empty()) return false;
    for (char c : parts.revision) {
        if (!isDigit(c) && !isLetter(c) && std::string_view(".+~").find(c) == std::string_view::npos) return false;
    }
    return true;
}

}  // namespace qm::update
