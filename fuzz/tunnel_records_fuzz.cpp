// Decodes one control-frame payload as every record the node sends and checks
// the records' own rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/core/error.hpp"
#include "tunnel/transport/tunnel_control.hpp"
#include "tunnel/transport/tunnel_policy_update.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace {

// Aborting, unlike throwing, can't be swallowed by tolerate, so a broken rule inside a tolerated
// block still ends the run.
void check(bool condition) {
    if (!condition) std::abort();
}

// Only qm::Error counts as a proper refusal of the input. It ends the given work at that point; an
// exception of another type escapes and stops the fuzzer.
template <class F>
void tolerate(F&& work) {
    try {
        work();
    } catch (const qm::Error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const qm::Date now = qm::Date::fromUnix(1'780'000'000);

    // The comparisons come before validate, so they also cover welcomes that decode but are then
    // refused by it. The rules after it hold only for a welcome that passed.
    tolerate([&] {
        const auto welcome = qm::json::decodeText<qm::TunnelWelcome>(text);
        check(welcome.hasSameSettings(welcome, now));
        // Encoding and decoding again gives the same settings.
        const auto again = qm::json::decodeText<qm::TunnelWelcome>(qm::json::encodeText(welcome));
        check(again.hasSameSettings(welcome, now) && welcome.hasSameSettings(again, now));
        // The answer is ignored: the call only has to survive whatever address and prefix were
        // decoded.
        for (const auto& route : welcome.routes) qm::isRoutableNetwork(route.address, route.prefix);
        welcome.validate(now);
        // A welcome that passes has the fixed version and MTU.
        check(welcome.version == 1 && welcome.mtu == 1280);
        check(!welcome.routes.empty() && welcome.routes.size() <= 384);
    });
    // The text is parsed once for three decoders. Each has its own tolerate, so a refusal by one
    // doesn't keep the others from running.
    tolerate([&] {
        const auto object = qm::json::parse(text);
        tolerate([&] {
            const auto update = qm::TunnelPolicyUpdate::decode(object, now);
            check(update.type == "policy" && update.revision != 0);
        });
        tolerate([&] { qm::json::decode<qm::TunnelTransportControl>(object); });
        tolerate([&] {
            const auto message = qm::json::decode<qm::TunnelTransportMessage>(object);
            const auto encoded = qm::json::encodeBytes(message.catalog);
            const auto decoded = qm::json::decodeBytes<qm::SignedNodeCatalog>(encoded);
            check(decoded.payload == message.catalog.payload && decoded.signature == message.catalog.signature);
        });
    });
    // The input's length doubles as the prefix: 24 bytes of text are tried with prefix 24, and the
    // bound keeps prefixes within 0 to 63.
    if (size < 64) {
        qm::isRoutableNetwork(text, static_cast<std::int64_t>(size));
        qm::isValidAddress(text, qm::AddressFamily::ipv6);
    }
    return 0;
}
