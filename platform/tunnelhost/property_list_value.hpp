#pragma once

// Typed property-list values of tunnel configurations and start options. The
// kind of a value is part of it and survives every trip through the daemon:
// the tunnel reads a value of the wrong kind as absent, so an integer never
// turns into a string or data into text on the way.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"

namespace qm {

// Int, Bool, String, Data or an array of String. Construct with the exact
// type (std::string("x"), not "x") so the kind is the intended one.
using PropertyListValue = std::variant<std::int64_t, bool, std::string, Bytes, std::vector<std::string>>;
using PropertyList = std::map<std::string, PropertyListValue>;

// The value of `key` when it is there and of type T; otherwise nothing.
template <class T>
std::optional<T> propertyListGet(const PropertyList& list, std::string_view key) {
    auto it = list.find(std::string(key));
    if (it == list.end()) return std::nullopt;
    if (const T* value = std::get_if<T>(&it->second)) return *value;
    return std::nullopt;
}

// Wire form: every value is tagged, {"t": "int"|"bool"|"string"|"data"|"strings", "v": ...},
// with data as standard Base64. Decoding is strict and throws a decoding Error.
nlohmann::ordered_json propertyListValueToJson(const PropertyListValue& value);
PropertyListValue propertyListValueFromJson(const nlohmann::ordered_json& json);
nlohmann::ordered_json propertyListToJson(const PropertyList& list);
PropertyList propertyListFromJson(const nlohmann::ordered_json& json);

}  // namespace qm
