#pragma once

// The token of a tunnel start: from the start option when the app brought
// one (then kept in the system credential store), else from that store.

#include <optional>
#include <string>

#include "platform/core/bytes.hpp"
#include "platform/tunnelhost/property_list_value.hpp"
#include "tunnel/provider/system_credential_store.hpp"

namespace qm {

class ConnectionDiagnostics;
class FerrowinRuntime;

// `privileged`: the process runs as the tunnel daemon, as root. Otherwise
// throws the credential error -34018. With the start option
// "com.quillmere.direct.bootstrap" as Data: an option over 8,192 bytes, one
// that does not decode or whose settings are not of kind "direct-sync" throws
// -50; the token is saved (its errors are thrown), the settings applied, and
// the token returned. Without it: empty settings are applied and the stored
// token returned (or its error thrown). Settings are applied to `runtime`, the
// tunnel's runtime state.
std::string acceptStartBootstrap(FerrowinRuntime& runtime, const SystemCredentialStore& store, bool privileged,
                                 const Bytes& passwordReference, const std::optional<PropertyList>& options,
                                 ConnectionDiagnostics& diagnostics);

}  // namespace qm
