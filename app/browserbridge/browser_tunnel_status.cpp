/*
 * Reports whether the tunnel is up for a domain, from a stored record or by asking the daemon, as
 * the flag given at construction decides. The daemon path makes up to three calls in sequence:
 * load the configurations, fetch the status of the matching one, then send it a message naming the
 * domain. Each call holds the shared client and races a timer, and one that fails or runs late
 * ends the path with no answer. Only a connected tunnel is sent the message.
 */
#include "app/browserbridge/browser_tunnel_status.hpp"

#include <exception>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/process_identity.hpp"
#include "platform/runtime/shared_outcome.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "shared/connectionstate/browser_tunnel_state.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {
namespace {

using tunnelhost::TunnelStatus;

// Keeps the client alive for as long as one of its operations runs, also
// after its waiter gave up on it.
template <class T>
boost::asio::awaitable<T> holding(std::shared_ptr<TunnelManagerClient>, boost::asio::awaitable<T> work) {
    // The unnamed parameter lives in this coroutine's frame, and that alone holds the client until
    // the work has ended and the frame is destroyed.
    co_return co_await std::move(work);
}

// The first of the work's result and the deadline: the result, or none when
// the work failed or the deadline came first (the work is then cancelled,
// and whatever it ends with is dropped).
template <class T>
boost::asio::awaitable<std::optional<T>> within(TimerService& timers, double seconds,
                                                boost::asio::awaitable<T> work) {
    // The timer is given the same strand as the work because a cancellation signal is not
    // thread-safe: it must not be emitted while the work runs on another thread.
    auto strand = boost::asio::make_strand(co_await boost::asio::this_coro::executor);
    // Box and signal are shared with both callbacks, since the slower one can still run after this
    // coroutine has returned.
    auto box = std::make_shared<SharedOutcome<std::optional<T>>>();
    auto signal = std::make_shared<boost::asio::cancellation_signal>();
    // The deadline is set before the work can begin.
    auto deadline = timers.schedule(strand, seconds, [box, signal] {
        // The box is finished before the signal is emitted, so whatever the cancelled work ends
        // with comes second.
        box->finish(nullptr, std::nullopt);
        signal->emit(boost::asio::cancellation_type::all);
    });
    boost::asio::co_spawn(strand, std::move(work),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [box, signal](std::exception_ptr error, T value) {
                                  // An error becomes an empty result instead of being rethrown, so
                                  // callers treat failure and lateness alike. The value beside an
                                  // error is only a default-constructed T.
                                  if (error) {
                                      box->finish(nullptr, std::nullopt);
                                  } else {
                                      box->finish(nullptr, std::optional<T>(std::move(value)));
                                  }
                              }));
    auto result = co_await box->asyncWait(boost::asio::use_awaitable);
    // After an early result this drops the pending timer, which would otherwise keep the box and
    // signal until it fired.
    deadline.cancel();
    co_return result;
}

json::Json statusOf(std::string_view connection, std::string_view route) {
    json::Json status = json::Json::object();
    status["connection"] = connection;
    status["route"] = route;
    return status;
}

}  // namespace

BrowserTunnelStatus::BrowserTunnelStatus(boost::asio::any_io_executor executor, TimerService& timers,
                                         std::shared_ptr<const Clock> clock, std::string daemonSocket,
                                         SharedSecureStore sharedStore, bool inBrowserHandler)
    : executor_(std::move(executor)),
      timers_(timers),
      clock_(std::move(clock)),
      daemonSocket_(std::move(daemonSocket)),
      sharedStore_(std::move(sharedStore)),
      inBrowserHandler_(inBrowserHandler) {}

// Only the end of the identifier is compared, so whatever precedes the suffix does not matter. A
// program without the key is not the handler.
bool BrowserTunnelStatus::isBrowserHandler(const ProcessIdentity& identity) {
    const auto identifier = identity.infoString(BrowserTunnelStatus::identifierKey);
    return identifier && identifier->ends_with(handlerSuffix);
}

boost::asio::awaitable<std::optional<json::Json>> BrowserTunnelStatus::tunnelStatus(std::string domain) const {
    if (inBrowserHandler_) co_return co_await storedStatus(std::move(domain));
    co_return co_await daemonStatus(std::move(domain));
}

boost::asio::awaitable<std::optional<json::Json>> BrowserTunnelStatus::storedStatus(std::string domain) const {
    std::optional<BrowserTunnelState> state;
    try {
        state = sharedStore_.load<BrowserTunnelState>(SharedSecureStore::Account::browserTunnelState);
    } catch (const Error&) {
        // An unreadable or undecodable record says nothing about the tunnel.
        co_return std::nullopt;
    }
    // No stored record gives no answer, not "disconnected": the absence proves nothing about the
    // tunnel.
    if (!state) co_return std::nullopt;
    co_return state->siteStatus(domain, clock_->now());
}

boost::asio::awaitable<std::optional<json::Json>> BrowserTunnelStatus::daemonStatus(std::string domain) const {
    // Each query makes its own client. It is shared so that a call abandoned at its deadline can
    // keep it after this function has returned.
    auto client = std::make_shared<TunnelManagerClient>(executor_, daemonSocket_);

    // Each of the three calls has its own 3-second limit, so a slow daemon can hold a query for
    // about 9 seconds in all.
    auto managers = co_await within(timers_, daemonCallSeconds, holding(client, client->loadAllFromPreferences()));
    if (!managers) co_return std::nullopt;

    // Points into the loaded list, so that list must outlive it. The first configuration with our
    // provider identifier wins.
    const TunnelProviderManager* ours = nullptr;
    for (const auto& manager : *managers) {
        if (manager.protocolConfiguration &&
            manager.protocolConfiguration->providerBundleIdentifier == ferrowinProviderIdentifier) {
            ours = &manager;
            break;
        }
    }
    // A list that loaded but lacks our configuration is a definite answer, unlike a failed load
    // above.
    if (!ours) co_return statusOf("disconnected", "direct");
    const std::string identifier = ours->identifier;

    auto status = co_await within(timers_, daemonCallSeconds, holding(client, client->fetchStatus(identifier)));
    if (!status) co_return std::nullopt;
    // Settled states are answered here, and states in transition, disconnecting included, become
    // "connecting" with an unknown route. Only connected leaves the switch to go on and ask the
    // tunnel about the domain.
    switch (*status) {
        case TunnelStatus::invalid:
        case TunnelStatus::disconnected:
            co_return statusOf("disconnected", "direct");
        case TunnelStatus::connecting:
        case TunnelStatus::reasserting:
        case TunnelStatus::disconnecting:
            co_return statusOf("connecting", "unknown");
        case TunnelStatus::connected:
            break;
        default:
            co_return std::nullopt;
    }

    json::Json message = json::Json::object();
    message["type"] = "browser-site-status";
    message["domain"] = domain;
    auto answer = co_await within(timers_, providerReplySeconds,
                                  holding(client, client->sendProviderMessage(identifier, toBytes(json::encodeText(message)))));
    // The outer value is empty when the call failed or ran late, the inner one when it completed
    // without reply data.
    if (!answer || !*answer) co_return std::nullopt;
    try {
        auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>((*answer)->data()), (*answer)->size()));
        // JSON of another kind, such as an array or a number, counts as no answer. An object is
        // passed on with its keys unchanged.
        if (!parsed.is_object()) co_return std::nullopt;
        co_return parsed;
    } catch (const Error&) {
        co_return std::nullopt;
    }
}

}  // namespace qm
