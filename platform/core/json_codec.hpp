#pragma once

// The JSON codec of the records. Each record declares its fields once:
//
//   struct Ack {
//       bool ok = false;
//       static constexpr auto jsonFields() { return std::tuple{qm::json::field("ok", &Ack::ok)}; }
//   };
//
// A field whose member is std::optional is optional; every other field is
// required. Decoding is strict: a missing required key, a wrong JSON type, a
// number that is not integral or out of range for an integer field, or Base64
// outside the standard alphabet is a decoding error; null for an optional is
// absent; unknown keys are ignored. Encoding writes the fields in declaration
// order and leaves absent optionals out; a number or date that is not finite
// is an encoding error (invalidValueCode), never written as null.
//
// Two forms exist and are never mixed: the service form (answers of the
// control plane and bodies sent to it: dates as ISO 8601 text) and the
// platform form (stored records and messages between programs: dates as
// numbers of seconds since 2001-01-01). Bytes are standard Base64 text in both.

#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "platform/core/url.hpp"

namespace qm::json {

// Objects keep their insertion order, so records come out in declaration order.
using Json = nlohmann::ordered_json;

enum class Form { service, platform };

// How service-form dates are written.
enum class DateText { wholeSeconds, milliseconds };

struct Coder {
    Form form = Form::platform;
    DateText dateText = DateText::wholeSeconds;
    // Service form only: the error for a date text that is not ISO 8601. When
    // unset, a decoding error of code dataCorrupted.
    Error (*badDate)() = nullptr;

    static Coder platform() { return Coder{}; }
    static Coder service(DateText text = DateText::wholeSeconds) {
        return Coder{Form::service, text, nullptr};
    }
};

template <class Record, class Member>
struct Field {
    std::string_view key;
    Member Record::*member;
};

template <class Record, class Member>
constexpr Field<Record, Member> field(std::string_view key, Member Record::*member) {
    return {key, member};
}

template <class T>
concept Record = requires { T::jsonFields(); };

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The code of an encoding error: a value JSON cannot hold (a number or date
// that is not finite, which would otherwise be written as null and make the
// record unreadable). Its domain is ErrorDomain::json.
inline constexpr std::int64_t invalidValueCode = 5;

namespace detail {

[[noreturn]] void invalidValue(std::string_view what);
[[noreturn]] void typeMismatch(std::string_view path, std::string_view expected);
[[noreturn]] void dataCorrupted(std::string_view path, std::string_view what);
[[noreturn]] void keyNotFound(std::string_view path);
[[noreturn]] void valueNotFound(std::string_view path);
std::string join(std::string_view path, std::string_view key);
std::string joinIndex(std::string_view path, std::size_t index);

Date decodeDate(const Json& json, const Coder& coder, std::string_view path);
Json encodeDate(Date date, const Coder& coder);
Bytes decodeBytes(const Json& json, std::string_view path);

template <class T>
struct ValueCoder;

template <>
struct ValueCoder<bool> {
    static bool decode(const Json& j, const Coder&, std::string_view path) {
        if (!j.is_boolean()) typeMismatch(path, "boolean");
        return j.get<bool>();
    }
    static Json encode(bool v, const Coder&) { return v; }
};

template <std::integral T>
    requires(!std::same_as<T, bool>)
struct ValueCoder<T> {
    static T decode(const Json& j, const Coder&, std::string_view path) {
        if (j.is_number_unsigned()) {
            const auto v = j.get<std::uint64_t>();
            if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) dataCorrupted(path, "number out of range");
            return static_cast<T>(v);
        }
        if (j.is_number_integer()) {
            const auto v = j.get<std::int64_t>();
            if constexpr (std::is_unsigned_v<T>) {
                if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) dataCorrupted(path, "number out of range");
            } else {
                if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) dataCorrupted(path, "number out of range");
            }
            return static_cast<T>(v);
        }
        if (j.is_number_float()) {
            // An integral value written as 3.0 is accepted; 3.5 is not.
            const double v = j.get<double>();
            if (!std::isfinite(v) || std::trunc(v) != v) dataCorrupted(path, "number is not integral");
            if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
                v >= static_cast<double>(std::numeric_limits<T>::max()) + 1.0) {
                dataCorrupted(path, "number out of range");
            }
            return static_cast<T>(v);
        }
        typeMismatch(path, "integer");
    }
    static Json encode(T v, const Coder&) { return v; }
};

template <>
struct ValueCoder<double> {
    static double decode(const Json& j, const Coder&, std::string_view path) {
        if (!j.is_number()) typeMismatch(path, "number");
        return j.get<double>();
    }
    static Json encode(double v, const Coder&) {
        if (!std::isfinite(v)) invalidValue("a number that is not finite");
        return v;
    }
};

template <>
struct ValueCoder<std::string> {
    static std::string decode(const Json& j, const Coder&, std::string_view path) {
        if (!j.is_string()) typeMismatch(path, "string");
        return j.get<std::string>();
    }
    static Json encode(const std::string& v, const Coder&) { return v; }
};

template <>
struct ValueCoder<Bytes> {
    static Bytes decode(const Json& j, const Coder&, std::string_view path) { return decodeBytes(j, path); }
    static Json encode(const Bytes& v, const Coder&) { return base64::encode(v); }
};

template <>
struct ValueCoder<Date> {
    static Date decode(const Json& j, const Coder& c, std::string_view path) { return decodeDate(j, c, path); }
    static Json encode(Date v, const Coder& c) { return encodeDate(v, c); }
};

template <>
struct ValueCoder<Url> {
    static Url decode(const Json& j, const Coder&, std::string_view path) {
        if (!j.is_string()) typeMismatch(path, "string");
        // The empty text is a valid reference but names nothing: not a URL.
        auto url = Url::parse(j.get_ref<const std::string&>());
        if (!url || url->text().empty()) dataCorrupted(path, "invalid URL string");
        return *url;
    }
    static Json encode(const Url& v, const Coder&) { return v.text(); }
};

template <>
struct ValueCoder<Json> {
    static Json decode(const Json& j, const Coder&, std::string_view) { return j; }
    static Json encode(const Json& v, const Coder&) { return v; }
};

template <class T>
struct ValueCoder<std::vector<T>> {
    static std::vector<T> decode(const Json& j, const Coder& c, std::string_view path) {
        if (!j.is_array()) typeMismatch(path, "array");
        std::vector<T> out;
        out.reserve(j.size());
        for (std::size_t i = 0; i < j.size(); ++i) {
            const Json& element = j[i];
            if (element.is_null()) valueNotFound(joinIndex(path, i));
            out.push_back(ValueCoder<T>::decode(element, c, joinIndex(path, i)));
        }
        return out;
    }
    static Json encode(const std::vector<T>& v, const Coder& c) {
        Json out = Json::array();
        for (const auto& element : v) out.push_back(ValueCoder<T>::encode(element, c));
        return out;
    }
};

template <class T>
struct ValueCoder<std::map<std::string, T>> {
    static std::map<std::string, T> decode(const Json& j, const Coder& c, std::string_view path) {
        if (!j.is_object()) typeMismatch(path, "object");
        std::map<std::string, T> out;
        for (const auto& [key, value] : j.items()) {
            if (value.is_null()) valueNotFound(join(path, key));
            out.emplace(key, ValueCoder<T>::decode(value, c, join(path, key)));
        }
        return out;
    }
    static Json encode(const std::map<std::string, T>& v, const Coder& c) {
        Json out = Json::object();
        for (const auto& [key, value] : v) out[key] = ValueCoder<T>::encode(value, c);
        return out;
    }
};

template <Record T>
struct ValueCoder<T> {
    static T decode(const Json& j, const Coder& c, std::string_view path) {
        if (!j.is_object()) typeMismatch(path, "object");
        T record{};
        std::apply([&](const auto&... f) { (decodeField(record, f, j, c, path), ...); }, T::jsonFields());
        return record;
    }
    static Json encode(const T& record, const Coder& c) {
        Json out = Json::object();
        std::apply([&](const auto&... f) { (encodeField(record, f, out, c), ...); }, T::jsonFields());
        return out;
    }

private:
    template <class M>
    static void decodeField(T& record, const Field<T, M>& f, const Json& j, const Coder& c, std::string_view path) {
        auto it = j.find(f.key);
        if constexpr (IsOptional<M>::value) {
            if (it == j.end() || it->is_null()) {
                record.*(f.member) = std::nullopt;
            } else {
                record.*(f.member) = ValueCoder<typename M::value_type>::decode(*it, c, join(path, f.key));
            }
        } else {
            if (it == j.end()) keyNotFound(join(path, f.key));
            if (it->is_null()) valueNotFound(join(path, f.key));
            record.*(f.member) = ValueCoder<M>::decode(*it, c, join(path, f.key));
        }
    }
    template <class M>
    static void encodeField(const T& record, const Field<T, M>& f, Json& out, const Coder& c) {
        const M& value = record.*(f.member);
        if constexpr (IsOptional<M>::value) {
            if (value) out[std::string(f.key)] = ValueCoder<typename M::value_type>::encode(*value, c);
        } else {
            out[std::string(f.key)] = ValueCoder<M>::encode(value, c);
        }
    }
};

// Compact text; invalid UTF-8 in strings is replaced rather than thrown on.
std::string dump(const Json& json);
Json parse(std::string_view text);

}  // namespace detail

// Decodes a record (or any codable value) from parsed JSON.
template <class T>
T decode(const Json& json, const Coder& coder = Coder::platform()) {
    return detail::ValueCoder<T>::decode(json, coder, "");
}

// Parses and decodes; malformed JSON is a decoding error (dataCorrupted).
template <class T>
T decodeText(std::string_view text, const Coder& coder = Coder::platform()) {
    return decode<T>(detail::parse(text), coder);
}
template <class T>
T decodeBytes(const Bytes& bytes, const Coder& coder = Coder::platform()) {
    return decodeText<T>(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), coder);
}

template <class T>
Json encode(const T& value, const Coder& coder = Coder::platform()) {
    return detail::ValueCoder<T>::encode(value, coder);
}

// Compact JSON text; record fields in declaration order. The same value always
// gives the same bytes.
template <class T>
std::string encodeText(const T& value, const Coder& coder = Coder::platform()) {
    return detail::dump(encode(value, coder));
}
template <class T>
Bytes encodeBytes(const T& value, const Coder& coder = Coder::platform()) {
    return toBytes(encodeText(value, coder));
}

// Arrays and objects nested deeper than this are refused by parse().
inline constexpr std::size_t maximumDepth = 256;

// Parses JSON text; malformed text, and arrays or objects nested more than
// maximumDepth levels deep, are a decoding error (dataCorrupted). This is the one way
// JSON from outside the process is read (files, answers of the service,
// messages between programs, the daemon's socket, the browser's messages):
// new code that reads such JSON calls it (or decodeText/decodeBytes, which
// do) and never nlohmann's own parse, which has no depth limit.
inline Json parse(std::string_view text) { return detail::parse(text); }
inline Json parse(const Bytes& bytes) {
    return detail::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

}  // namespace qm::json
