/*
 * Runs at most one tunnel session and turns client requests, provider reports and a stop timer
 * into its status changes. start() creates the session and its provider. The provider's start and
 * stop completions, and its reports through SessionHost, are posted back to the serial queue with
 * the session's number, so those of an ended session are dropped. Failed starts, cancellations,
 * finished stops and the stop guard all lead to endSession(), which releases the provider, closes
 * the device, cleans up, announces the final status and runs the callbacks waiting for shutdown.
 */
#include "tunnel/daemon/tunnel_host.hpp"

#include <atomic>
#include <mutex>

#include "platform/crypto/uuid.hpp"

namespace qm {

using tunnelhost::HostErrorCode;
using tunnelhost::TunnelStatus;
using tunnelhost::TunnelStopReason;
using tunnelhost::hostError;

// The state of the one session, used on the host's queue. It lives from an accepted start until
// endSession(); a null session_ means that no tunnel runs.
struct TunnelHost::Session {
    std::uint64_t number = 0;
    uid_t owner = 0;
    std::string identifier;
    std::shared_ptr<SessionHost> host;
    std::shared_ptr<TunnelProvider> provider;
    TunnelStatus status = TunnelStatus::connecting;
    bool startCompleted = false;
    // The provider's last report, kept even while the start is pending: a true that arrives early
    // makes startCompleted() go from 2 straight to 4 instead of 3.
    bool reasserting = false;
    // Set by stopSession() and not cleared again. From then on start results, cancellations and
    // reasserting reports leave the status alone.
    bool stopping = false;
    Cancelable stopGuard;
};

// The provider's view of its session. It only posts to the host's queue,
// where the session number tells a current report from a late one. The
// session's tunnel device is made with its first network settings, so a
// start that never gets that far leaves no device behind.
class TunnelHost::SessionHost final : public ProviderHost {
public:
    // The host is held weakly, so a provider that keeps its ProviderHost does not keep the
    // TunnelHost alive.
    SessionHost(std::weak_ptr<TunnelHost> host, SerialQueue queue, std::uint64_t number, uid_t owner,
                TunnelProviderProtocol configuration, std::shared_ptr<TunnelNetwork> network)
        : host_(std::move(host)), queue_(std::move(queue)), number_(number), owner_(owner),
          configuration_(std::move(configuration)), network_(std::move(network)) {}

    const TunnelProviderProtocol& protocolConfiguration() const override { return configuration_; }
    uid_t sessionOwner() const override { return owner_; }

    void setReasserting(bool reasserting) override {
        // The task captures copies instead of `this`, so it stays valid when the SessionHost is
        // gone by the time it runs.
        queue_.post([host = host_, number = number_, reasserting] {
            if (auto self = host.lock()) self->reasserting(number, reasserting);
        });
    }

    void cancelTunnelWithError(std::optional<Error> error) override {
        queue_.post([host = host_, number = number_, error = std::move(error)] {
            if (auto self = host.lock()) self->cancelled(number, error);
        });
    }

    void setTunnelNetworkSettings(std::optional<TunnelNetworkSettings> settings,
                                  NetworkSettingsApplier::Completion completion) override {
        std::shared_ptr<TunnelDevice> device;
        try {
            // The lock makes the closed check and the opening of the device one step, so
            // closeDevice() cannot slip in between. It is released before a completion or apply()
            // runs; a completion that calls back into this object would otherwise deadlock on the
            // mutex.
            std::lock_guard lock(mutex_);
            if (closed_ || !network_) throw tunnelhost::hostError(tunnelhost::HostErrorCode::noSession);
            if (!device_ && settings) device_ = network_->openDevice();
            // The local reference keeps the device object alive through apply() even if
            // closeDevice() drops the member meanwhile.
            device = device_;
        } catch (const Error& error) {
            completion(error);
            return;
        }
        // Nothing was ever applied: nothing to take back.
        if (!device) {
            completion(std::nullopt);
            return;
        }
        device->settingsApplier()->apply(std::move(settings), std::move(completion));
    }

    std::shared_ptr<PacketFlow> packetFlow() const override {
        std::lock_guard lock(mutex_);
        return device_ ? device_->packetFlow() : nullptr;
    }

    // The session ended: its device goes away.
    void closeDevice() {
        std::lock_guard lock(mutex_);
        // Stays set for good, so a late settings call gets noSession instead of opening a new
        // device for an ended session.
        closed_ = true;
        if (device_) device_->close();
        device_.reset();
    }

private:
    std::weak_ptr<TunnelHost> host_;
    SerialQueue queue_;
    std::uint64_t number_;
    uid_t owner_;
    TunnelProviderProtocol configuration_;
    std::shared_ptr<TunnelNetwork> network_;
    mutable std::mutex mutex_;
    std::shared_ptr<TunnelDevice> device_;
    bool closed_ = false;
};

namespace {
std::string describe(uid_t uid, const std::string& identifier) {
    return "uid=" + std::to_string(uid) + " configuration=" + identifier;
}
}  // namespace

std::shared_ptr<TunnelHost> TunnelHost::create(SerialQueue queue, TunnelConfigurationStore store,
                                               TunnelProviderFactory factory,
                                               std::shared_ptr<TunnelLeftovers> leftovers, Logger logger,
                                               std::shared_ptr<TunnelNetwork> network) {
    // start() and stopSession() use weak_from_this(), which needs a shared_ptr as owner. The
    // private constructor forces creation through here, and make_shared could not call it.
    auto host = std::shared_ptr<TunnelHost>(new TunnelHost(std::move(queue), std::move(store), std::move(factory),
                                                           std::move(leftovers), std::move(logger), std::move(network)));
    host->leftovers_->removeAll();
    return host;
}

TunnelHost::TunnelHost(SerialQueue queue, TunnelConfigurationStore store, TunnelProviderFactory factory,
                       std::shared_ptr<TunnelLeftovers> leftovers, Logger logger, std::shared_ptr<TunnelNetwork> network)
    : queue_(std::move(queue)), store_(std::move(store)), factory_(std::move(factory)),
      leftovers_(std::move(leftovers)), logger_(std::move(logger)), network_(std::move(network)) {}

void TunnelHost::setStatusObserver(StatusObserver observer) { observer_ = std::move(observer); }

// The result points into the store's cache and is valid only until that user's list is stored
// again.
const TunnelProviderManager* TunnelHost::find(uid_t uid, const std::string& identifier) {
    for (const auto& configuration : store_.load(uid)) {
        if (configuration.identifier == identifier) return &configuration;
    }
    return nullptr;
}

bool TunnelHost::sessionOf(uid_t uid, const std::string& identifier) const {
    return session_ && session_->owner == uid && session_->identifier == identifier;
}

const TunnelProviderManager& TunnelHost::owned(uid_t uid, const std::string& identifier) {
    // Only the running session is compared across users. The lookup below uses the caller's own
    // list, so another user's idle configuration is simply unknown. The returned reference has the
    // same short life as the result of find().
    if (session_ && session_->identifier == identifier && session_->owner != uid) {
        throw hostError(HostErrorCode::notPermitted);
    }
    const auto* configuration = find(uid, identifier);
    if (!configuration) throw hostError(HostErrorCode::configurationUnknown);
    return *configuration;
}

std::vector<TunnelProviderManager> TunnelHost::loadAll(uid_t uid) { return store_.load(uid); }

TunnelProviderManager TunnelHost::save(uid_t uid, TunnelProviderManager configuration) {
    if (configuration.protocolConfiguration &&
        configuration.protocolConfiguration->providerBundleIdentifier != ferrowinProviderIdentifier) {
        throw hostError(HostErrorCode::unsupportedProvider);
    }
    // The changes are made on a copy, so a failed store leaves the cached list as it was.
    auto list = store_.load(uid);
    // An empty identifier asks for a new configuration. With 8 saved a ninth is refused, while an
    // update of one of the 8 still goes through and keeps its place in the list.
    if (configuration.identifier.empty()) {
        if (list.size() >= TunnelConfigurationStore::maxPerUser) {
            throw hostError(HostErrorCode::configurationReadWriteFailed);
        }
        configuration.identifier = randomUUIDString();
        list.push_back(configuration);
    } else {
        owned(uid, configuration.identifier);
        for (auto& existing : list) {
            if (existing.identifier == configuration.identifier) existing = configuration;
        }
    }
    store_.store(uid, std::move(list));
    logger_.info("Configuration saved " + describe(uid, configuration.identifier));
    // The platform ends a running tunnel whose configuration is switched off.
    if (!configuration.isEnabled && sessionOf(uid, configuration.identifier) && !session_->stopping) {
        stopSession(TunnelStopReason::configurationDisabled);
    }
    return configuration;
}

TunnelProviderManager TunnelHost::load(uid_t uid, const std::string& identifier) { return owned(uid, identifier); }

void TunnelHost::remove(uid_t uid, const std::string& identifier) {
    owned(uid, identifier);
    auto list = store_.load(uid);
    std::erase_if(list, [&](const TunnelProviderManager& item) { return item.identifier == identifier; });
    store_.store(uid, std::move(list));
    lastErrors_.erase({uid, identifier});
    logger_.info("Configuration removed " + describe(uid, identifier));
    // The configuration has already left the store, so endSession() will announce invalid instead
    // of disconnected.
    if (sessionOf(uid, identifier) && !session_->stopping) stopSession(TunnelStopReason::configurationRemoved);
}

TunnelStatus TunnelHost::status(uid_t uid, const std::string& identifier) {
    if (session_ && session_->identifier == identifier) {
        if (session_->owner != uid) throw hostError(HostErrorCode::notPermitted);
        return session_->status;
    }
    // Unlike the calls that go through owned(), an unknown configuration is an answer here, not an
    // error.
    return find(uid, identifier) ? TunnelStatus::disconnected : TunnelStatus::invalid;
}

// Checks the request, starts the provider and returns without waiting for the tunnel; the outcome
// arrives later in startCompleted().
TunnelStatus TunnelHost::start(uid_t uid, const std::string& identifier, std::optional<PropertyList> options) {
    const TunnelProviderManager& configuration = owned(uid, identifier);
    if (!configuration.protocolConfiguration) throw hostError(HostErrorCode::configurationInvalid);
    if (configuration.protocolConfiguration->providerBundleIdentifier != ferrowinProviderIdentifier) {
        throw hostError(HostErrorCode::unsupportedProvider);
    }
    if (!configuration.isEnabled) throw hostError(HostErrorCode::configurationDisabled);
    if (session_) {
        // Another configuration of the same user is refused as busy too, since the machine runs
        // one session.
        if (!sessionOf(uid, identifier)) throw hostError(HostErrorCode::sessionBusy);
        if (session_->stopping) throw hostError(HostErrorCode::stopInProgress);
        // Already starting or running: nothing to do, as on the platform.
        return session_->status;
    }
    auto session = std::make_unique<Session>();
    // Numbers count up from 1 and are not reused while the host lives, so a late report of session
    // 4 cannot be taken for one of session 5.
    session->number = ++sessions_;
    session->owner = uid;
    session->identifier = identifier;
    session->host = std::make_shared<SessionHost>(weak_from_this(), queue_, session->number, uid,
                                                  *configuration.protocolConfiguration, network_);
    lastErrors_.erase({uid, identifier});
    // The session stays local until its provider exists. A factory that throws or returns none
    // therefore leaves session_ empty, and the next start is not blocked.
    session->provider = factory_(session->host);
    if (!session->provider) throw hostError(HostErrorCode::configurationInvalid);
    session_ = std::move(session);
    logger_.notice("Session started " + describe(uid, identifier));
    // Announced before the provider is started, so observers see connecting ahead of any result.
    if (observer_) observer_(uid, identifier, TunnelStatus::connecting);

    auto done = std::make_shared<std::atomic<bool>>(false);
    std::weak_ptr<TunnelHost> weak = weak_from_this();
    const auto number = session_->number;
    session_->provider->startTunnel(std::move(options), [weak, queue = queue_, number, done](std::optional<Error> error) {
        // The completion may come from any thread and more than once; the atomic exchange lets
        // just the first call through.
        if (done->exchange(true)) return;
        queue.post([weak, number, error = std::move(error)] {
            if (auto self = weak.lock()) self->startCompleted(number, error);
        });
    });
    return session_ ? session_->status : status(uid, identifier);
}

TunnelStatus TunnelHost::stop(uid_t uid, const std::string& identifier) {
    owned(uid, identifier);
    // Stopping a configuration that is not running succeeds. Repeating a stop returns the current
    // status without asking the provider again.
    if (!sessionOf(uid, identifier)) return TunnelStatus::disconnected;
    if (!session_->stopping) stopSession(TunnelStopReason::userInitiated);
    return session_ ? session_->status : status(uid, identifier);
}

std::optional<Error> TunnelHost::lastError(uid_t uid, const std::string& identifier) {
    owned(uid, identifier);
    auto it = lastErrors_.find({uid, identifier});
    if (it == lastErrors_.end()) return std::nullopt;
    return it->second;
}

void TunnelHost::sendMessage(uid_t uid, const std::string& identifier, Bytes message, MessageCompletion completion) {
    owned(uid, identifier);
    // When this throws, `completion` is never run, so the caller has to answer the client itself.
    if (!sessionOf(uid, identifier) || !tunnelRunning(session_->status)) throw hostError(HostErrorCode::noSession);
    auto done = std::make_shared<std::atomic<bool>>(false);
    session_->provider->handleAppMessage(std::move(message),
                                         [done, completion = std::move(completion)](std::optional<Bytes> reply) {
                                             if (done->exchange(true)) return;
                                             // The reply goes on directly from the provider's
                                             // thread, without a detour through the queue.
                                             completion(std::move(reply));
                                         });
}

void TunnelHost::systemWillSleep(std::function<void()> completion) {
    if (!session_ || !session_->provider) {
        completion();
        return;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    session_->provider->sleep([done, completion = std::move(completion)] {
        if (!done->exchange(true)) completion();
    });
}

void TunnelHost::systemDidWake() {
    if (session_ && session_->provider) session_->provider->wake();
}

void TunnelHost::shutdown(std::function<void()> done) {
    if (!session_) {
        done();
        return;
    }
    // A shutdown during a stop joins it: the callback waits for endSession(), and the stop keeps
    // its reason and its remaining guard time.
    idleWaiters_.push_back(std::move(done));
    if (!session_->stopping) stopSession(TunnelStopReason::providerDisabled);
}

void TunnelHost::setStatus(TunnelStatus status) {
    // Repeating the current status is dropped, so the observer hears of changes only.
    if (!session_ || session_->status == status) return;
    session_->status = status;
    if (observer_) observer_(session_->owner, session_->identifier, status);
}

// Callers check first that a session exists and is not stopping yet: session_ is dereferenced
// unchecked, and a second call would ask the provider to stop twice.
void TunnelHost::stopSession(TunnelStopReason reason) {
    Session& session = *session_;
    session.stopping = true;
    // A stop asked for is not an unexpected disconnect.
    lastErrors_.erase({session.owner, session.identifier});
    setStatus(TunnelStatus::disconnecting);
    logger_.notice("Stopping session " + describe(session.owner, session.identifier) +
                   " reason=" + std::to_string(static_cast<int>(reason)));
    std::weak_ptr<TunnelHost> weak = weak_from_this();
    const auto number = session.number;
    // Armed before stopTunnel(), so a provider that never answers is covered as well. The number
    // check keeps a timer that fires late from ending a newer session.
    session.stopGuard = queue_.postAfter(stopGuardSeconds, [weak, number] {
        auto self = weak.lock();
        if (!self || !self->session_ || self->session_->number != number) return;
        self->logger_.error("Provider did not complete its stop within 15 s; tearing the session down");
        self->endSession();
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    session.provider->stopTunnel(reason, [weak, queue = queue_, number, done] {
        if (done->exchange(true)) return;
        queue.post([weak, number] {
            if (auto self = weak.lock()) self->stopCompleted(number);
        });
    });
}

void TunnelHost::endSession() {
    if (!session_) return;
    // Moved out first, so the observer and the waiters called below already find an idle host, and
    // a nested call returns at once.
    auto session = std::move(session_);
    session->stopGuard.cancel();
    // Dropping the provider here breaks the cycle through its host.
    session->provider.reset();
    // Closed explicitly because a provider still referenced elsewhere may hold the SessionHost
    // longer. The leftovers are removed only after the device is closed.
    session->host->closeDevice();
    leftovers_->removeAll();
    logger_.notice("Session ended " + describe(session->owner, session->identifier));
    // setStatus() does nothing once session_ is empty, so the final status is announced here.
    if (observer_) {
        const auto final = find(session->owner, session->identifier) ? TunnelStatus::disconnected : TunnelStatus::invalid;
        observer_(session->owner, session->identifier, final);
    }
    // The list is emptied before any waiter runs, so one that calls back into the host cannot
    // change the vector being walked.
    auto waiters = std::move(idleWaiters_);
    idleWaiters_.clear();
    for (auto& waiter : waiters) waiter();
}

void TunnelHost::startCompleted(std::uint64_t number, std::optional<Error> error) {
    if (!session_ || session_->number != number) return;
    session_->startCompleted = true;
    // During a stop the result is dropped, error included: the session now ends through
    // stopCompleted() or the guard.
    if (session_->stopping) return;
    if (error) {
        logger_.error("Start failed " + describe(session_->owner, session_->identifier) + " domain=" +
                      error->domain() + " code=" + std::to_string(error->code()));
        // Stored before endSession(), so an observer told of the disconnect can already read it
        // through lastError().
        lastErrors_.insert_or_assign({session_->owner, session_->identifier}, *error);
        endSession();
        return;
    }
    setStatus(session_->reasserting ? TunnelStatus::reasserting : TunnelStatus::connected);
}

// The provider's completion and the stop guard race to end the session. Whichever runs second
// finds no session or another number and does nothing.
void TunnelHost::stopCompleted(std::uint64_t number) {
    if (!session_ || session_->number != number) return;
    endSession();
}

void TunnelHost::reasserting(std::uint64_t number, bool value) {
    if (!session_ || session_->number != number) return;
    session_->reasserting = value;
    // The status stays connecting until the start completes and disconnecting during a stop; the
    // value is only remembered then.
    if (session_->startCompleted && !session_->stopping) {
        setStatus(value ? TunnelStatus::reasserting : TunnelStatus::connected);
    }
}

// May also arrive while the start is pending; the later start completion then no longer matches a
// session and is dropped. During a stop it is ignored, so its error is not kept.
void TunnelHost::cancelled(std::uint64_t number, std::optional<Error> error) {
    if (!session_ || session_->number != number || session_->stopping) return;
    if (error) {
        logger_.error("Tunnel cancelled " + describe(session_->owner, session_->identifier) + " domain=" +
                      error->domain() + " code=" + std::to_string(error->code()));
        lastErrors_.insert_or_assign({session_->owner, session_->identifier}, *error);
    } else {
        lastErrors_.erase({session_->owner, session_->identifier});
    }
    // Gives the observer the disconnecting step before endSession() announces the final status.
    setStatus(TunnelStatus::disconnecting);
    endSession();
}

}  // namespace qm
