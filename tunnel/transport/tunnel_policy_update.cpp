/*
 * Turns one pushed policy object into a checked update by decoding the same flat JSON twice, once
 * for its type and revision and once for the welcome keys beside them.
 */
#include "tunnel/transport/tunnel_policy_update.hpp"

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"

namespace qm {
namespace {

// The header of a policy object, read before the welcome inside it.
struct PolicyHeader {
    std::string type;
    std::uint64_t revision = 0;
    static constexpr auto jsonFields() {
        return std::tuple{json::field("type", &PolicyHeader::type), json::field("revision", &PolicyHeader::revision)};
    }
};

}  // namespace

TunnelPolicyUpdate TunnelPolicyUpdate::decode(const json::Json& object, Date now) {
    const auto header = json::decode<PolicyHeader>(object);
    TunnelPolicyUpdate update;
    update.type = header.type;
    update.revision = header.revision;
    update.welcome = json::decode<TunnelWelcome>(object);
    // Revision 0 is also the field's starting value, so it can't pass as a real one.
    if (update.type != "policy" || update.revision == 0) {
        throw OstaError::permanent(std::string(TransportText::unknownControlMessage));
    }
    update.welcome.validate(now);
    return update;
}

}  // namespace qm
