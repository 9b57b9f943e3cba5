#include "app/billing/views/device_link_records.hpp"

#include "platform/core/error.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

// The one key read before the rest of the answer.
struct PollStatus {
    std::optional<std::string> status;

    static constexpr auto jsonFields() { return std::tuple{json::field("status", &PollStatus::status)}; }
};

}  // namespace

DeviceLinkPoll DeviceLinkPoll::read(const json::Json& answer, const Bytes& catalogKey, Date now) {
    const auto coder = AccessAPI::serviceCoder();
    if (json::decode<PollStatus>(answer, coder).status == waiting) return {};
    auto configuration = json::decode<AccessConfiguration>(answer, coder);
    // The approved access becomes this device's: it is held to the checks of
    // every configuration the service gives.
    try {
        AccessAPI::detail::checkAnswer(configuration, catalogKey, now);
    } catch (const Error&) {
        throw OstaError::message(std::string(AccessAPI::invalidConfigurationText));
    }
    return {std::move(configuration)};
}

}  // namespace qm
