/*
 * Builds a program's services in member order around one new runtime and takes them down again.
 * The stores and trust roots come first, then the runtime, then the support report, the control
 * plane and diagnostics, each made from members that already exist. The destructor ends the
 * services that use the runtime by hand before it stops the runtime.
 */
#include "shared/connectionstate/core_services.hpp"

#include <utility>


namespace qm {
namespace {

// Picks the constructor by whether a virtual time was given, so a null one never reaches Runtime.
std::unique_ptr<Runtime> makeRuntime(unsigned threads, std::shared_ptr<VirtualTime> time) {
    if (time) return std::make_unique<Runtime>(threads, std::move(time));
    return std::make_unique<Runtime>(threads);
}

}  // namespace

TrustAnchors CoreServices::trustFor(const DevelopmentOverrides& development) {
    if (!development.trustAnchors) return TrustAnchors::machine();
    return TrustAnchors::machineAnd(*development.trustAnchors);
}

// The options are moved from as the members are built, so later initialisers must read identity_
// and trust_, not the emptied option fields.
CoreServices::CoreServices(Options options)
    : identity_(std::move(options.identity)),
      logSink_(std::move(options.logSink)),
      trust_(std::move(options.trust)),
      defaults_(identity_.places.defaultsFile, Logger(logSink_, "com.quillmere.store", "defaults")),
      secureItems_(identity_.places.keychainDirectory,
                   identity_.role == ProcessRole::tunnel ? nullptr : std::move(options.keyring)),
      tunnelRuntime_(identity_.role == ProcessRole::tunnel ? std::make_shared<FerrowinRuntime>() : nullptr),
      sharedStore_(identity_, secureItems_, tunnelRuntime_),
      runtime_(makeRuntime(options.threads, std::move(options.virtualTime))),
      report_(std::make_shared<SupportReport>(sharedStore_, runtime_->sharedClock(), SupportReport::versionOf(identity_))),
      controlPlane_(
          AccessAPI::makeStandard(*runtime_, report_, defaults_, identity_.resourceDirectory,
                                  std::move(options.numericEntryHost), trust_)),
      diagnostics_(ConnectionDiagnostics::make(
          *runtime_, ConnectionDiagnostics::Program::of(identity_),
          ConnectionDiagnostics::pendingFileURL(identity_.places),
          controlPlane_.requests, report_,
          ConnectionDiagnostics::ConsentPlace::of(identity_, secureItems_, tunnelRuntime_))) {}

CoreServices::~CoreServices() {
    // The request environment holds the router; both go before the runtime.
    diagnostics_.reset();
    controlPlane_.requests.reset();
    controlPlane_.router.reset();
    // report_ is released only after this body and so outlives the runtime; it was given the
    // shared clock, not the runtime.
    runtime_->stop();
    runtime_.reset();
}

}  // namespace qm
