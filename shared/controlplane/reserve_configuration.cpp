#include "shared/controlplane/reserve_configuration.hpp"

namespace qm {

bool ReserveConfiguration::isUsable(Date now) const {
    if (!enabled) return false;
    std::int64_t left = 0;
    if (__builtin_sub_overflow(limitBytes, usedBytes, &left)) return false;
    if (__builtin_sub_overflow(left, reservedBytes, &left)) return false;
    if (left < 1) return false;
    if (!url || url->scheme() != "wss" || !url->hasHost() || url->hasUserInfo()) return false;
    if (!ticket) return false;
    return expiresAt.value_or(Date::distantPast()) > now;
}

}  // namespace qm
