#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/url.hpp"

namespace qm::AccessAPI {

// One entry point of the control plane: the base URL a request appends its path
// to, and the pinned DER certificate that is then the only trust anchor (absent:
// the system's ordinary checks).
struct Endpoint {
    Url url;
    std::optional<Bytes> certificate;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("url", &Endpoint::url), json::field("certificate", &Endpoint::certificate)};
    }
    bool operator==(const Endpoint&) const = default;
};

// The endpoint list of "Control.json", in the file's order of preference.
struct Bootstrap {
    std::vector<Endpoint> endpoints;

    static constexpr auto jsonFields() { return std::tuple{json::field("endpoints", &Bootstrap::endpoints)}; }
};

// The body of a rejected answer: the service's message for the user.
struct Failure {
    std::string error;

    static constexpr auto jsonFields() { return std::tuple{json::field("error", &Failure::error)}; }
};

// An acknowledgement body.
struct Ack {
    bool ok = false;

    static constexpr auto jsonFields() { return std::tuple{json::field("ok", &Ack::ok)}; }
};

inline constexpr std::string_view controlResource = "Control.json";
inline constexpr std::string_view catalogKeyResource = "catalog-public.key";

inline constexpr std::string_view missingConfigurationText = "Нет конфигурации сервиса доступа";
inline constexpr std::string_view invalidDateText = "Некорректный срок доступа";

// Entry points accepted from "Control.json".
inline constexpr std::size_t minimumEndpoints = 1;
inline constexpr std::size_t maximumEndpoints = 4;

// The date rule of every answer of the service: ISO 8601 text with or without
// fractional seconds and with a zone; any other text fails with
// OstaError::message("Некорректный срок доступа"), a value that is not a string
// with the decoder's own type error.
Error invalidDateError();
// The coder of the service's answers (and of the bodies sent to it), with the
// date rule above.
json::Coder serviceCoder();

// Each resource is read from `resources`, the program's resource directory
// (ProcessIdentity::resourceDirectory).

// The bytes of one resource: OstaError::message("Нет
// конфигурации сервиса доступа") when it is missing, a file error (domain
// "com.quillmere.file") unchanged when it cannot be read.
Bytes readResource(const std::filesystem::path& resources, std::string_view name);

// "Control.json" read and decoded anew (nothing is cached): the missing-resource
// error, a read error or a decoding error, each unchanged. The count of entry
// points is not checked here (see checkEndpointCount).
Bootstrap loadBootstrap(const std::filesystem::path& resources);
// "catalog-public.key": the raw bytes of the node-catalog key, read anew. Its
// length is checked where the key is used.
Bytes loadCatalogKey(const std::filesystem::path& resources);

// What a request reads before it sends anything: both resources are looked up
// first (either missing fails before anything is read), then "Control.json" is
// read and decoded and the key read.
struct Resources {
    Bootstrap bootstrap;
    Bytes catalogKey;
};
Resources loadResources(const std::filesystem::path& resources);

// Throws AccessAPIError::unavailable() unless the list holds 1 to 4 entry points.
void checkEndpointCount(const Bootstrap& bootstrap);
// True for an entry point a request may use: scheme exactly "https" and a host.
bool isUsableEndpoint(const Endpoint& endpoint);

}  // namespace qm::AccessAPI
