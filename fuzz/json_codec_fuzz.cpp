// Fuzzes the JSON record codec on text from outside: parsing (with its depth
// limit) and strict decoding in both forms, then encoding what decoded and
// decoding it again, which must give the same record.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"
#include "shared/controlplane/api_entry_directory.hpp"
#include "shared/controlplane/node_catalog.hpp"

namespace {

void check(bool condition) {
    if (!condition) std::abort();
}

template <class F>
void tolerate(F&& work) {
    try {
        work();
    } catch (const qm::Error&) {
    }
}

// Decodes `object` as T; what decodes must survive a round trip unchanged.
template <class T>
void roundTrip(const qm::json::Json& object, const qm::json::Coder& coder) {
    tolerate([&] {
        const T record = qm::json::decode<T>(object, coder);
        const std::string text = qm::json::encodeText(record, coder);
        const T again = qm::json::decodeText<T>(text, coder);
        check(qm::json::encodeText(again, coder) == text);
        // Service-form dates are written in whole seconds; platform-form ones exactly.
        if constexpr (std::equality_comparable<T>) {
            if (coder.form == qm::json::Form::platform) check(again == record);
        }
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    tolerate([&] {
        const qm::json::Json object = qm::json::parse(text);
        // What parses is written and read back as the same value.
        check(qm::json::parse(qm::json::detail::dump(object)) == object);
        for (const auto& coder : {qm::json::Coder::platform(), qm::json::Coder::service()}) {
            roundTrip<qm::NodeCatalog>(object, coder);
            roundTrip<qm::APIEntryDirectory>(object, coder);
            roundTrip<qm::AccessAPI::Bootstrap>(object, coder);
            roundTrip<qm::ConnectionSnapshot>(object, coder);
        }
    });
    return 0;
}
