/*
 * Does the codec work that needs no templates: building paths and errors, converting dates and
 * bytes, and turning text into Json and back. The record templates call these functions and pass
 * down the path of the current value, so an error names the place that failed. Text being read
 * passes checkDepth before the library's parser sees it, and the parser's own exceptions leave as
 * decoding errors.
 */
#include "platform/core/json_codec.hpp"

namespace qm::json::detail {

// Adds no dot at the top level: "" and "a" give "a", then "a" and "b" give "a.b".
std::string join(std::string_view path, std::string_view key) {
    if (path.empty()) return std::string(key);
    std::string out(path);
    out += '.';
    out += key;
    return out;
}

std::string joinIndex(std::string_view path, std::size_t index) {
    return std::string(path) + "[" + std::to_string(index) + "]";
}

void invalidValue(std::string_view what) {
    throw Error(std::string(ErrorDomain::json), invalidValueCode, "Unable to encode " + std::string(what));
}

void typeMismatch(std::string_view path, std::string_view expected) {
    throw decodingError(DecodingCode::typeMismatch,
                        "Expected " + std::string(expected) + " at \"" + std::string(path) + "\"");
}

void dataCorrupted(std::string_view path, std::string_view what) {
    throw decodingError(DecodingCode::dataCorrupted,
                        std::string(what) + " at \"" + std::string(path) + "\"");
}

void keyNotFound(std::string_view path) {
    throw decodingError(DecodingCode::keyNotFound, "No value for key \"" + std::string(path) + "\"");
}

void valueNotFound(std::string_view path) {
    throw decodingError(DecodingCode::valueNotFound, "Null value at \"" + std::string(path) + "\"");
}

Date decodeDate(const Json& json, const Coder& coder, std::string_view path) {
    if (coder.form == Form::platform) {
        if (!json.is_number()) typeMismatch(path, "number");
        const double value = json.get<double>();
        if (!std::isfinite(value)) dataCorrupted(path, "invalid date");
        return Date{value};
    }
    if (!json.is_string()) typeMismatch(path, "string");
    // Fractional seconds are accepted whether present or not; the coder's dateText affects writing
    // alone.
    if (auto date = iso8601::parse(json.get_ref<const std::string&>(), iso8601::Fraction::optional)) {
        return *date;
    }
    // A caller's own error replaces the standard one for unreadable text, but a value that isn't a
    // string has already failed as a type mismatch.
    if (coder.badDate) throw coder.badDate();
    dataCorrupted(path, "Expected date string to be ISO8601-formatted");
}

Json encodeDate(Date date, const Coder& coder) {
    // Must come before either form is written: nlohmann would write the number as null, and the
    // ISO formatter would clamp it to a believable date in year 0000 or 9999.
    if (!std::isfinite(date.sinceReferenceDate)) invalidValue("a date that is not finite");
    if (coder.form == Form::platform) return date.sinceReferenceDate;
    return coder.dateText == DateText::milliseconds ? iso8601::formatMilliseconds(date)
                                                    : iso8601::formatWholeSeconds(date);
}

Bytes decodeBytes(const Json& json, std::string_view path) {
    if (!json.is_string()) typeMismatch(path, "string");
    auto bytes = base64::decode(json.get_ref<const std::string&>());
    if (!bytes) dataCorrupted(path, "Encountered Data is not valid Base64");
    return std::move(*bytes);
}

std::string dump(const Json& json) {
    // The arguments ask for no line breaks or indentation and leave non-ASCII characters as UTF-8;
    // the error handler puts U+FFFD in place of invalid bytes.
    return json.dump(-1, ' ', false, nlohmann::detail::error_handler_t::replace);
}

namespace {

// Nesting is checked before parsing: copying, comparing and writing a value
// recurse once per level, so a deep enough value from outside would overflow
// the stack long after it was read. Our records nest a few levels;
// maximumDepth leaves ample room. Only brackets outside strings open levels;
// text that is no JSON at all is left for the parser to refuse.
void checkDepth(std::string_view text) {
    // `depth` counts the brackets open now, not all seen, so "[[],[]]" reaches 2. `escaped` covers
    // the one character after a backslash, so the quote in \" does not end the string and a later
    // bracket in it stays uncounted.
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char c : text) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // 256 open levels pass; the bracket that would open the 257th throws.
            if (++depth > maximumDepth) {
                throw decodingError(DecodingCode::dataCorrupted,
                                    "The given data was not valid JSON (nested more than " +
                                        std::to_string(maximumDepth) + " levels)");
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The check for zero above matters because `depth` is unsigned: a stray "]" would wrap
            // it to a huge value instead of being left to the parser.
            --depth;
        }
    }
}

}  // namespace

Json parse(std::string_view text) {
    checkDepth(text);
    try {
        return Json::parse(text.begin(), text.end());
    } catch (const nlohmann::json::parse_error& e) {
        // Callers handle one failure type, so the library's exception is replaced, keeping its
        // byte position.
        throw decodingError(DecodingCode::dataCorrupted,
                            "The given data was not valid JSON (byte " + std::to_string(e.byte) + ")");
    } catch (const nlohmann::json::out_of_range&) {
        // A number too large for a double ("1e999") is not valid JSON either.
        throw decodingError(DecodingCode::dataCorrupted, "The given data was not valid JSON (number out of range)");
    }
}

}  // namespace qm::json::detail
