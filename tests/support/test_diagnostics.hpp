#pragma once

// A diagnostics service made as a program's services set makes it, for tests
// that need only this part of the set.

#include <filesystem>
#include <memory>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm::test {

// The service of a program of `identity` (in the tunnel role over `tunnel`,
// its runtime state) with its pending file at `file`: its journal lines go to
// that program's shared secure store, its consent is that program's, and its
// batches go out through `requests`.
inline std::shared_ptr<ConnectionDiagnostics> diagnosticsFor(Runtime& runtime, std::filesystem::path file,
                                                             const ProcessIdentity& identity,
                                                             std::shared_ptr<FerrowinRuntime> tunnel = nullptr,
                                                             AccessAPI::Requests requests = nullptr) {
    const SecureFileStore items(identity.places.keychainDirectory);
    const SharedSecureStore store(identity, items, tunnel);
    return ConnectionDiagnostics::make(runtime, ConnectionDiagnostics::Program::of(identity), std::move(file),
                                       std::move(requests),
                                       std::make_shared<SupportReport>(store, runtime.sharedClock()),
                                       ConnectionDiagnostics::ConsentPlace::of(identity, items, std::move(tunnel)));
}

}  // namespace qm::test
