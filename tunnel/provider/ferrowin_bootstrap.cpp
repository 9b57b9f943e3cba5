/*
 * Settles the token and the settings of a tunnel start, checking the privilege and the keychain
 * before it touches either. Failures leave as exceptions, so a returned token means that settings
 * were applied too.
 */
#include "tunnel/provider/ferrowin_bootstrap.hpp"

#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime_messages.hpp"

namespace qm {

std::string acceptStartBootstrap(FerrowinRuntime& runtime, const SystemCredentialStore& store, bool privileged,
                                 const Bytes& passwordReference, const std::optional<PropertyList>& options,
                                 ConnectionDiagnostics& diagnostics) {
    if (!privileged) throw SystemCredentialStore::makeError(SystemCredentialStore::missingEntitlement);
    store.requireKeychain();
    std::optional<Bytes> option;
    if (options) option = propertyListGet<Bytes>(*options, FerrowinRuntime::bootstrapOptionKey);
    if (option) {
        // Size, strict decoding and the kind are checked by the receiver's rule.
        auto bootstrap = FerrowinRuntime::acceptBootstrap(*option);
        if (!bootstrap) throw SystemCredentialStore::makeError(SystemCredentialStore::badParameter);
        // Saved first, so a failed save leaves the runtime's settings as they were.
        store.save(bootstrap->token, passwordReference);
        runtime.applySettings(bootstrap->settings, diagnostics);
        return bootstrap->token;
    }
    // Applied before the load, so the empty settings are in place even when loading the token
    // throws.
    runtime.applySettings(FerrowinRuntime::Settings{}, diagnostics);
    return store.load(passwordReference);
}

}  // namespace qm
