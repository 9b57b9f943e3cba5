// The connection model's server list (refresh, catalog check, node probes),
// the server switch, the reserve-entry switch and the daily free status.
#include "app/connection/vpn_model.hpp"

#include <QPointer>

#include <boost/asio/co_spawn.hpp>

#include "app/billing/pim_billing_store.hpp"
#include "app/connection/connection_texts.hpp"
#include "app/connection/node_probe_group.hpp"
#include "app/connection/vpn_model_defaults.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/reserve_bootstrap.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

// GCC 12 takes some coroutine frames of awaitables for ordinary allocations
// and warns when Asio's frame operator delete frees them; Asio allocates and
// frees them as a pair.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;
using tunnelhost::TunnelStatus;
namespace Texts = ConnectionTexts;
using namespace VPNModelDefaults;

namespace {

// A switch waits for the old tunnel at most this many polls of 250 ms (10 s).
constexpr int switchStopPolls = 40;
constexpr double switchStopPoll = 0.25;

// Runs an operation for a view; the operations never throw, so a failure
// escaping one is a fault of the model, reported where the runtime reports
// handler failures.
void spawnForView(const QtExecutor& executor, asio::awaitable<void> work) {
    asio::co_spawn(executor, std::move(work), [](std::exception_ptr failure) {
        if (failure) std::rethrow_exception(failure);
    });
}

}  // namespace

// --- Server list ---

asio::awaitable<void> VPNModel::loadConnectionDetails(bool includeBilling) {
    // The flag is the only guard: a second refresh is dropped, not queued.
    if (probingNodes_) co_return;
    publish(probingNodes_, true, &VPNModel::probingNodesChanged);

    // Its outcome is the billing store's own business.
    if (includeBilling && connections_.billing) co_await connections_.billing->loadAccount();

    if (access_) {
        const DeviceAccess copy = *access_;
        std::optional<AccessConfiguration> answer;
        try {
            answer =
                co_await AccessAPI::request<AccessConfiguration>(connections_.requests, "v1/access/config", copy.token);
        } catch (const Error&) {
            // Any failure, a 401 and a cancellation included: the stored
            // configuration serves the list and nothing is shown.
        }
        // A sign-out or another device's sign-in meanwhile drops the answer.
        if (answer && access_ && access_->token == copy.token) {
            DeviceAccess updated = copy;
            updated.configuration = std::move(*answer);
            setAccess(updated);
            try {
                services_.sharedStore().save(updated, SharedSecureStore::Account::active);
            } catch (const Error&) {
                // The list goes on with the configuration in memory.
            }
        }
    }

    if (!access_) {
        publish(probingNodes_, false, &VPNModel::probingNodesChanged);
        co_return;
    }
    std::vector<VPNNode> nodes;
    std::optional<QString> refused;
    try {
        const AccessConfiguration& configuration = access_->configuration;
        NodeCatalog catalog = SignedNodeCatalog::verify(configuration.catalog, configuration.catalogKey, now(), false, "");
        for (auto& node : catalog.nodes) {
            if (node.state == "active") nodes.push_back(std::move(node));
        }
    } catch (const Error& failure) {
        refused = QString::fromStdString(failure.text());
    }
    if (refused) {
        publish(probingNodes_, false, &VPNModel::probingNodesChanged);
        setError(refused);
        co_return;
    }

    std::vector<NodeStatus> rows;
    rows.reserve(nodes.size());
    for (const auto& node : nodes) rows.push_back(NodeStatus{node.id, node.host, std::nullopt, false});
    publish(nodeStatuses_, std::move(rows), &VPNModel::nodeStatusesChanged);

    const NodeProbeGroup::Results results =
        co_await NodeProbeGroup::probe(services_.runtime(), nodes, connections_.probeStream);

    // One merge, in place: the list never mixes old and new latencies.
    std::vector<NodeStatus> merged = nodeStatuses_;
    for (auto& row : merged) {
        const auto found = results.find(row.id);
        if (found == results.end()) continue;
        row.latencyMS = found->second;
        row.available = found->second.has_value();
    }
    publish(nodeStatuses_, std::move(merged), &VPNModel::nodeStatusesChanged);
    publish(probingNodes_, false, &VPNModel::probingNodesChanged);
}

void VPNModel::startLoadConnectionDetails(bool includeBilling) {
    spawnForView(executor_, loadConnectionDetails(includeBilling));
}

// --- Server switch ---

asio::awaitable<void> VPNModel::selectNode(QString id) {
    if (changingConnection_ || busy_) co_return;
    // Choosing the current server again only retries a switch whose label
    // still shows beside its error.
    if (id == preferredNodeID_ && !connectionChangeLabel_) co_return;
    recordConnectionEvent("user_server_change", activeMode());
    publish(preferredNodeID_, id, &VPNModel::preferredNodeIDChanged);
    writeDefaults(preferredNodeKey,
                  [&id](DefaultsStore& defaults) { defaults.setString(preferredNodeKey, id.toStdString()); });
    if (!connected_ && !connectionChangeLabel_) co_return;
    // Only the full mode connects to a chosen server; the others keep the
    // choice for later.
    if (activeMode() != ConnectionMode::full) co_return;

    publish(changingConnection_, true, &VPNModel::changingConnectionChanged);
    publish(connectionChangeLabel_, std::optional<QString>(text(Texts::labelServerSwitch)),
            &VPNModel::connectionChangeLabelChanged);
    // Marked in the same step as the stop request: the coming disconnect is
    // the app's own, and a pending disconnect-error answer is dropped.
    markOwnStop();
    if (manager_) {
        try {
            co_await requestStop();
        } catch (const Error&) {
            // Only a cancellation reaches here; the switch does not watch for one.
        }
    }
    // The wait does not watch for cancellation either: a sleep that ends
    // early counts like any other.
    for (int sleeps = 0; sleeps < switchStopPolls && manager_ && tunnelStillUp(tunnelStatus()); ++sleeps) {
        try {
            co_await sleepContinuously(services_.runtime().timers(), switchStopPoll);
        } catch (const Error&) {
        }
    }
    co_await prepareConnection();
    finishServerSwitch();
}

void VPNModel::startSelectNode(const QString& id) { spawnForView(executor_, selectNode(id)); }

void VPNModel::finishServerSwitch() {
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    if (!error_) publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
}

// --- Reserve entry switch ---

asio::awaitable<void> VPNModel::setReserveSelected(bool selected) {
    if (changingConnection_ || busy_) co_return;
    if (selected) {
        const bool ready = co_await reserveEntryReady();
        if (!ready) co_return;
    }

    publish(changingConnection_, true, &VPNModel::changingConnectionChanged);
    publish(connectionChangeLabel_,
            std::optional<QString>(text(selected ? Texts::labelOntoReserve : Texts::labelOffReserve)),
            &VPNModel::connectionChangeLabelChanged);
    setError(std::nullopt);
    markOwnStop();
    if (manager_) {
        try {
            co_await requestStop();
        } catch (const Error&) {
            // A cancellation: the wait below ends the switch.
        }
    }

    // A cancellation comes from the stop of the connect task that runs this
    // switch; that stop owns the tunnel from here, so the switch ends without
    // a reconnect and leaves the choice as it was.
    for (int sleeps = 0; sleeps < switchStopPolls; ++sleeps) {
        const bool cancelled = co_await taskCancelled();
        if (cancelled) {
            finishReserveSwitch();
            co_return;
        }
        if (!manager_ || !tunnelStillUp(tunnelStatus())) break;
        try {
            co_await sleepContinuously(services_.runtime().timers(), switchStopPoll);
        } catch (const Error&) {
        }
    }

    storeReserveSelected(selected);
    co_await prepareConnection();
    finishReserveSwitch();
}

void VPNModel::startSetReserveSelected(bool selected) { spawnForView(executor_, setReserveSelected(selected)); }

asio::awaitable<bool> VPNModel::reserveEntryReady() {
    if (busy_ || changingConnection_) co_return false;
    if (!access_) {
        publish(needsActivation_, true, &VPNModel::needsActivationChanged);
        co_return false;
    }
    std::optional<QString> unusable;
    try {
        // Only whether the ticket service's address can be formed counts.
        ReserveBootstrap::makeRequest(access_->configuration);
    } catch (const Error& failure) {
        unusable = QString::fromStdString(failure.text());
    }
    if (unusable) {
        setError(unusable);
        co_return false;
    }
    setError(std::nullopt);
    co_return true;
}

void VPNModel::finishReserveSwitch() {
    publish(changingConnection_, false, &VPNModel::changingConnectionChanged);
    if (!error_) publish(connectionChangeLabel_, std::optional<QString>(), &VPNModel::connectionChangeLabelChanged);
}

// Every connection in the reserve mode goes through the reserve switch.
asio::awaitable<void> VPNModel::enterReserve() { co_await setReserveSelected(true); }

// --- Daily free status ---

asio::awaitable<void> VPNModel::refreshDailyFreeStatus() {
    // Nothing goes to the service before the user agreed, this question
    // included (it would tell the service the device is there).
    if (!hasVPNDataConsent(services_.defaults())) co_return;
    const std::optional<std::string> token = access_ ? std::optional<std::string>(access_->token) : std::nullopt;
    // The presence report's loop may still wait here when the screens and
    // the model go away; the answer then has no model to reach.
    const QPointer<VPNModel> self(this);
    std::optional<DailyFreeStatus> status;
    try {
        if (token) {
            status =
                co_await AccessAPI::request<DailyFreeStatus>(connections_.requests, "v1/access/daily-free", *token);
        } else {
            status = co_await AccessAPI::request<DailyFreeStatus>(connections_.requests, "v1/daily-free");
        }
    } catch (const Error&) {
        // Any failure, a cancellation included, leaves no status.
        status.reset();
    }
    if (!self) co_return;
    publish(dailyFreeStatus_, std::move(status), &VPNModel::dailyFreeStatusChanged);
}

void VPNModel::startRefreshDailyFreeStatus() { spawnForView(executor_, refreshDailyFreeStatus()); }

}  // namespace qm
