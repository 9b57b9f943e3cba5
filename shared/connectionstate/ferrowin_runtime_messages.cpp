#include "shared/connectionstate/ferrowin_runtime_messages.hpp"

namespace qm::FerrowinRuntime {

namespace {

template <class T>
std::optional<T> decodeWithin(const Bytes& bytes, std::size_t limit) {
    if (bytes.size() > limit) return std::nullopt;
    try {
        return json::decodeBytes<T>(bytes);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<Settings> acceptSettings(const Bytes& message) {
    auto settings = decodeWithin<Settings>(message, maximumSettingsBytes);
    if (!settings || settings->kind != directSyncKind) return std::nullopt;
    return settings;
}

std::optional<Bootstrap> acceptBootstrap(const Bytes& option) {
    auto bootstrap = decodeWithin<Bootstrap>(option, maximumSettingsBytes);
    if (!bootstrap || bootstrap->settings.kind != directSyncKind) return std::nullopt;
    return bootstrap;
}

std::optional<Reply> acceptReply(const Bytes& message) {
    return decodeWithin<Reply>(message, maximumReplyBytes);
}

}  // namespace qm::FerrowinRuntime
