/*
 * Converts typed property-list values to tagged JSON and back, so that the kind of a value travels
 * beside it. Encoding takes the tag from the alternative the variant holds; decoding reads the tag
 * first and then accepts just the JSON type that belongs to it. The dictionary functions apply the
 * value functions entry by entry, so one bad entry fails the whole dictionary. Refusals go through
 * one helper that throws a typeMismatch decoding error.
 */
#include "platform/tunnelhost/property_list_value.hpp"

#include "platform/core/error.hpp"

namespace qm {

namespace {
// Merges the call operators of several lambdas into one overload set for std::visit. The choice
// follows the exact stored type: a stored bool true picks the bool lambda and gives
// {"t":"bool","v":true}, not an int of 1.
template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

[[noreturn]] void badValue(const std::string& what) {
    throw decodingError(DecodingCode::typeMismatch, "property-list value: " + what);
}
}  // namespace

nlohmann::ordered_json propertyListValueToJson(const PropertyListValue& value) {
    return std::visit(
        Overloaded{
            [](std::int64_t v) { return nlohmann::ordered_json{{"t", "int"}, {"v", v}}; },
            [](bool v) { return nlohmann::ordered_json{{"t", "bool"}, {"v", v}}; },
            [](const std::string& v) { return nlohmann::ordered_json{{"t", "string"}, {"v", v}}; },
            [](const Bytes& v) { return nlohmann::ordered_json{{"t", "data"}, {"v", base64::encode(v)}}; },
            [](const std::vector<std::string>& v) {
                return nlohmann::ordered_json{{"t", "strings"}, {"v", v}};
            },
        },
        value);
}

PropertyListValue propertyListValueFromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) badValue("not an object");
    auto tag = json.find("t");
    auto value = json.find("v");
    if (tag == json.end() || value == json.end() || !tag->is_string()) badValue("missing tag or value");
    const auto& kind = tag->get_ref<const std::string&>();
    if (kind == "int") {
        if (!value->is_number_integer()) badValue("int");
        // Non-negative numbers are parsed as unsigned, so 5 comes through here and passes.
        // 9223372036854775808, one above INT64_MAX, would turn negative in the conversion below.
        // Negative numbers are already stored as int64.
        if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
            badValue("int out of range");
        }
        return value->get<std::int64_t>();
    }
    if (kind == "bool") {
        if (!value->is_boolean()) badValue("bool");
        return value->get<bool>();
    }
    if (kind == "string") {
        if (!value->is_string()) badValue("string");
        return value->get<std::string>();
    }
    if (kind == "data") {
        if (!value->is_string()) badValue("data");
        auto bytes = base64::decode(value->get_ref<const std::string&>());
        if (!bytes) badValue("data is not Base64");
        return std::move(*bytes);
    }
    if (kind == "strings") {
        if (!value->is_array()) badValue("strings");
        std::vector<std::string> strings;
        strings.reserve(value->size());
        for (const auto& item : *value) {
            // One item of another type refuses the whole array; an empty array is valid and gives
            // an empty vector.
            if (!item.is_string()) badValue("strings");
            strings.push_back(item.get<std::string>());
        }
        return strings;
    }
    // An unknown tag is refused, not skipped. badValue does not return, so control never runs off
    // the end without a value.
    badValue("unknown tag " + kind);
}

nlohmann::ordered_json propertyListToJson(const PropertyList& list) {
    auto json = nlohmann::ordered_json::object();
    // The map is walked in key order and ordered_json keeps insertion order, so the keys come out
    // sorted.
    for (const auto& [key, value] : list) json[key] = propertyListValueToJson(value);
    return json;
}

PropertyList propertyListFromJson(const nlohmann::ordered_json& json) {
    if (!json.is_object()) badValue("dictionary is not an object");
    PropertyList list;
    for (const auto& [key, value] : json.items()) list.emplace(key, propertyListValueFromJson(value));
    return list;
}

}  // namespace qm
