// The provider's side of the app's messages and of the runtime exchange: the
// settings answer, the site status, the snapshot, the diagnostics hand-over,
// the progress line and the browser tunnel state; and the catalogs a node
// pushes.

#include "tunnel/provider/packet_tunnel_provider.hpp"

#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/browser_state_refresh.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/connectionstate/connection_diagnostics_consent.hpp"
#include "shared/connectionstate/ferrowin_runtime.hpp"
#include "shared/connectionstate/provider_app_message.hpp"
#include "shared/connectionstate/support_report.hpp"
#include "tunnel/provider/catalog_update.hpp"

namespace qm {

namespace {

template <class T>
std::optional<Bytes> encodedOrNone(const T& value) {
    try {
        return json::encodeBytes(value);
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

// Classified here, on the caller's thread, touching no field; every answer
// that reads the provider runs on the state queue. The hop holds the
// provider, so a message that arrives around a stop is still answered.
void PacketTunnelProvider::handleAppMessage(Bytes message, MessageCompletion completion) {
    auto classified = ProviderAppMessage::classify(message);
    switch (classified.kind) {
        case ProviderAppMessage::Kind::directSync:
            stateQueue_.post([self = shared_from_this(), settings = std::move(*classified.settings),
                              completion = std::move(completion)] { self->answerDirectSync(settings, completion); });
            return;
        case ProviderAppMessage::Kind::siteStatus:
            stateQueue_.post([self = shared_from_this(), domain = std::move(classified.domain),
                              completion = std::move(completion)] { self->answerSiteStatus(domain, completion); });
            return;
        case ProviderAppMessage::Kind::snapshot:
            stateQueue_.post(
                [self = shared_from_this(), completion = std::move(completion)] { self->answerSnapshot(completion); });
            return;
        case ProviderAppMessage::Kind::diagnosticsChanged:
            // The token is a field of the state queue: the purge and the
            // hand-over run there, not on this thread, where reading it
            // would race a start that is setting it.
            stateQueue_.post([self = shared_from_this()] { self->diagnosticsChanged(); });
            if (completion) completion(Bytes{});
            return;
        case ProviderAppMessage::Kind::unknown:
            break;
    }
    if (completion) completion(std::nullopt);
}

void PacketTunnelProvider::diagnosticsChanged() {
    refreshServiceConsent();
    environment_.diagnostics->purgeIfNotConsented();
    environment_.diagnostics->updateToken(state_.token);
}

void PacketTunnelProvider::answerDirectSync(const FerrowinRuntime::Settings& settings,
                                            const MessageCompletion& completion) {
    const bool consentedBefore = ConnectionDiagnostics::isOn(environment_.diagnostics->loadConsent());
    environment_.tunnelRuntime->applySettings(settings, *environment_.diagnostics);
    refreshServiceConsent();
    // A change of consent starts or stops the diagnostics upload.
    if (ConnectionDiagnostics::isOn(environment_.diagnostics->loadConsent()) != consentedBefore) {
        environment_.diagnostics->updateToken(state_.token);
    }
    refreshBrowserState(true);
    if (!completion) return;
    auto reply = encodedOrNone(environment_.tunnelRuntime->makeReply());
    completion(std::move(reply));
}

void PacketTunnelProvider::answerSiteStatus(const std::string& domain, const MessageCompletion& completion) {
    // From the live fields, not from the stored state; nothing is stored.
    const auto status = browserTunnelState().siteStatus(domain, now());
    if (!completion) return;
    std::optional<Bytes> reply;
    try {
        reply = toBytes(json::detail::dump(status));
    } catch (const std::exception&) {
        reply.reset();
    }
    completion(std::move(reply));
}

void PacketTunnelProvider::answerSnapshot(const MessageCompletion& completion) {
    if (!completion) return;
    auto reply = encodedOrNone(connectionSnapshot());
    completion(std::move(reply));
}

BrowserTunnelState PacketTunnelProvider::browserTunnelState() const {
    const auto& s = state_;
    BrowserTunnelState state;
    state.sampledAt = now();
    state.running = s.running;
    state.ready = s.ready;
    state.node = s.currentNode ? s.currentNode->id : "";
    state.mode = modeLabel();
    const auto& applied = settings_->appliedWelcome();
    if (applied && applied->domainRules) state.domains = *applied->domainRules;
    return state;
}

ConnectionSnapshot PacketTunnelProvider::connectionSnapshot() const {
    const auto& s = state_;
    ConnectionSnapshot snapshot;
    snapshot.session = s.connectionSession;
    snapshot.node = s.currentNode ? s.currentNode->id : "";
    snapshot.ready = s.running && s.ready;
    snapshot.mode = modeLabel();
    snapshot.connectedAt = s.connectionReadyAt;
    snapshot.sampledAt = environment_.runtime->clock().uptime();
    snapshot.receivedBytes = packets_->receivedBytes();
    snapshot.sentBytes = packets_->sentBytes();
    return snapshot;
}

void PacketTunnelProvider::refreshBrowserState(bool force) {
    refreshBrowserTunnelState(environment_.sharedStore, state_.browserSnapshotAt, force, now(),
                              [this] { return browserTunnelState(); });
}

void PacketTunnelProvider::setProgress(const std::string& text) {
    progress_ = text;
    environment_.report->record("progress", "", "", text);
    // Only an app that asked for progress lines (a reference and an attempt
    // in the configuration) gets them.
    if (state_.uiProgressReference && !state_.uiProgressAttempt.empty())
        environment_.tunnelRuntime->publishProgress(text);
}

// --- Catalog pushes ---

void PacketTunnelProvider::acceptCatalog(Bytes catalogJson, std::int64_t generation) {
    if (!state_.running || state_.generation != generation) return;
    evaluateCatalog(std::move(catalogJson), std::nullopt);
}

void PacketTunnelProvider::evaluateCatalog(Bytes catalogJson,
                                           const std::optional<std::set<std::string>>& reserveAddresses) {
    auto& s = state_;
    CatalogUpdate::Current current{s.catalog,      s.catalogKey,    s.smartMode,  s.reserveURL,
                                   s.reserveNodeID, s.reserveTicket, s.currentNode};
    auto update = CatalogUpdate::evaluate(catalogJson, current, now(), reserveAddresses);
    switch (update.outcome) {
        case CatalogUpdate::Outcome::notNewer:
            return;
        case CatalogUpdate::Outcome::ignored:
            environment_.logger.error(update.logLine);
            return;
        case CatalogUpdate::Outcome::needsReserveAddresses:
            // Looked up off the state queue, so packets and messages go on
            // meanwhile; with the addresses the catalog is judged again
            // against whatever the provider holds by then.
            lookUpReserveHost(CatalogUpdate::reserveRecord(current, now()),
                              [catalogJson = std::move(catalogJson)](PacketTunnelProvider& self,
                                                                     std::set<std::string> addresses) {
                                  if (self.state_.running) self.evaluateCatalog(catalogJson, addresses);
                              });
            return;
        case CatalogUpdate::Outcome::adopted:
            break;
    }
    s.catalog = std::move(update.catalog);
    s.nodes = std::move(update.nodes);
    s.knownEndpoints = std::move(update.knownEndpoints);
    try {
        defaults_.setData(update.storeKey, catalogJson);
    } catch (const Error& error) {
        // The catalog is in use all the same; the next start reads the older one.
        environment_.logger.error("Catalog not stored: " + error.text());
    }
    environment_.logger.notice(update.logLine);
    if (!update.currentNodeGone) return;
    s.lastProbeAt.reset();
    host_->setReasserting(!s.startCompletion);
    connectNextNode();
}

}  // namespace qm
