#pragma once

#include <cstdint>
#include <string>

#include "platform/core/json_codec.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

// A policy revision pushed by the node: one flat JSON object of "type",
// "revision" and all the keys of a complete new welcome.
struct TunnelPolicyUpdate {
    std::string type;
    std::uint64_t revision = 0;
    TunnelWelcome welcome;

    // Decodes and checks a policy object. Throws the decoder's error,
    // OstaError::permanent("Неизвестное управляющее сообщение") for another
    // type or revision 0, or the welcome's validation error.
    static TunnelPolicyUpdate decode(const json::Json& object, Date now);
};

}  // namespace qm
