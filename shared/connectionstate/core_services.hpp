#pragma once

// The services one program runs on, built once by its main (or by a test) and
// passed down: the runtime with its clock and timers, the program's identity,
// the stores (user defaults, secure items, the shared secure store, in the
// tunnel its runtime state), the
// support report, the endpoint router with the request
// environment on it, connection diagnostics and the log sink. Nothing here is made lazily
// or behind the caller's back; dropping the set ends all of it.

#include <memory>
#include <string>

#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "platform/store/defaults_store.hpp"
#include "platform/store/secure_file_store.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/control_endpoint_router.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class CoreServices {
public:
    struct Options {
        ProcessIdentity identity;
        unsigned threads = 2;
        // Virtual time (tests); none: the machine's clocks and timers.
        std::shared_ptr<VirtualTime> virtualTime;
        // Deployment data of the request routine (see AccessAPI::Environment).
        std::string numericEntryHost;
        // The roots trusted where no certificate is pinned: the machine's
        // bundle unless a test or the development service chooses others.
        TrustAnchors trust = TrustAnchors::machine();
        // Where the program's log lines go; none: they are dropped.
        std::shared_ptr<LogSink> logSink;
        // The desktop's keyring, which keeps the key of the per-user secure
        // items (the app and the browser programs give the Secret Service);
        // none: the items are plain files. Never used in the tunnel role,
        // whose root-only store stays plain.
        std::shared_ptr<ItemKeyring> keyring;
    };

    // Builds every service of the program of `options.identity` on one new
    // runtime; the identity is kept here and handed (or the part that is
    // needed: a place, the resource directory, an information key) to what
    // the set makes. Nothing is installed for the whole process.
    explicit CoreServices(Options options);

    // The roots a program trusts: the machine's, and the development
    // overrides' extra anchors besides when there are any. Throws an Error
    // when their file cannot be loaded.
    static TrustAnchors trustFor(const DevelopmentOverrides& development);
    // Ends every service before the runtime they run on, then the runtime
    // (whose timers leave a virtual time it shares with anyone).
    ~CoreServices();
    CoreServices(const CoreServices&) = delete;
    CoreServices& operator=(const CoreServices&) = delete;

    Runtime& runtime() noexcept { return *runtime_; }
    const Clock& clock() const noexcept { return runtime_->clock(); }
    std::shared_ptr<const Clock> sharedClock() const noexcept { return runtime_->sharedClock(); }
    const ProcessIdentity& identity() const noexcept { return identity_; }
    const DefaultsStore& defaults() const noexcept { return defaults_; }
    const SecureFileStore& secureItems() const noexcept { return secureItems_; }
    // The records the programs hand each other, in this program's items.
    const SharedSecureStore& sharedStore() const noexcept { return sharedStore_; }
    // The tunnel's runtime state (its runtime value store, consent copy and
    // progress line); none outside the tunnel role.
    const std::shared_ptr<FerrowinRuntime>& tunnelRuntime() const noexcept { return tunnelRuntime_; }
    const std::shared_ptr<SupportReport>& report() const noexcept { return report_; }
    const std::shared_ptr<ControlEndpointRouter>& router() const noexcept { return controlPlane_.router; }
    // The request environment on the router, for everything that sends
    // control-plane requests (AccessAPI::request).
    const AccessAPI::Requests& requests() const noexcept { return controlPlane_.requests; }
    const std::shared_ptr<ConnectionDiagnostics>& diagnostics() const noexcept { return diagnostics_; }
    const std::shared_ptr<LogSink>& logSink() const noexcept { return logSink_; }
    const TrustAnchors& trust() const noexcept { return trust_; }
    // A logger of `subsystem` and `category` writing to the program's sink.
    Logger logger(std::string subsystem, std::string category) const {
        return Logger(logSink_, std::move(subsystem), std::move(category));
    }

private:
    // In the order they are made; members go in the reverse order, so each
    // service ends before what it was built on.
    ProcessIdentity identity_;
    std::shared_ptr<LogSink> logSink_;
    TrustAnchors trust_;
    DefaultsStore defaults_;
    SecureFileStore secureItems_;
    std::shared_ptr<FerrowinRuntime> tunnelRuntime_;
    SharedSecureStore sharedStore_;
    std::unique_ptr<Runtime> runtime_;
    std::shared_ptr<SupportReport> report_;
    AccessAPI::Standard controlPlane_;  // the router and the request environment on it
    std::shared_ptr<ConnectionDiagnostics> diagnostics_;
};

}  // namespace qm
