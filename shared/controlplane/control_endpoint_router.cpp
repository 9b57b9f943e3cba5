/*
 * Puts the control-plane entry point that answers first on the current network at the head of the
 * list. orderedEndpoints() checks the candidates, then under mutex_ answers from a remembered
 * winner, joins a running race or registers a new one, which it spawns once the lock is released.
 * probeEndpoints() runs one probe() per candidate and moves the winner to the front; raceEnded()
 * records it before the Flight passes the outcome to its waiting callers. The epoch read before
 * the lookup ties each remembered winner and each race to one network.
 */
#include "shared/controlplane/control_endpoint_router.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_outcome.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_trust.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete in the
// ramp of some Asio coroutines and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {
namespace {

namespace asio = boost::asio;
using Endpoints = ControlEndpointRouter::Endpoints;

// True for an empty list as well. One entry of another kind makes the whole list go through the
// candidate checks, where an "http" entry is refused.
bool isLoopbackList(const Endpoints& endpoints) {
    return std::all_of(endpoints.begin(), endpoints.end(), [](const AccessAPI::Endpoint& e) {
        return e.url.scheme() == "http" && e.url.host() == "127.0.0.1";
    });
}

// A URL that cannot be parsed counts as having a fragment, so isUsableCandidate() refuses it.
bool hasFragment(const Url& url) {
    auto parsed = boost::urls::parse_uri_reference(url.text());
    return !parsed || parsed->has_fragment();
}

bool isUsableCandidate(const AccessAPI::Endpoint& e) {
    return e.url.scheme() == "https" && !e.url.host().empty() && !e.url.hasUserInfo() && !e.url.encodedQuery() &&
           !hasFragment(e.url);
}

// With the epoch in the key, a caller that comes after a network change starts its own race
// instead of joining one begun on the old network: key "K" at epoch 3 gives "K:3".
std::string flightKeyOf(const std::string& routeKey, std::int64_t epoch) {
    return routeKey + ":" + std::to_string(epoch);
}

// Built only for its domain and code in the recorded event; it is not thrown.
Error jsonParseError() {
    return decodingError(DecodingCode::dataCorrupted, "The probe answer is not a JSON object or array.");
}

// The probe's answer as JSON, or a discarded value when it is none (or is
// nested too deep to be an answer).
json::Json parseProbeBody(const std::string& body) {
    try {
        return json::parse(body);
    } catch (const Error&) {
        return json::Json(json::Json::value_t::discarded);
    }
}

}  // namespace

// One race shared by every caller of its flight key. Waiting for it cannot be
// cancelled: the race is not a child of any caller.
struct ControlEndpointRouter::Flight : SharedOutcome<Endpoints> {};

// What probes need, shared by the races of one router.
struct ControlEndpointRouter::Probing {
    asio::any_io_executor executor;
    // Not owned: it must outlive every running race, including one whose router is already gone.
    TimerService* timers;
    HttpsClient client;
    Recorder recorder;
    TrustAnchors anchors;
};

// Dereferences timers and defaults unchecked, so create() has to validate the options first.
ControlEndpointRouter::ControlEndpointRouter(Options options)
    : executor_(options.executor),
      timers_(options.timers),
      epoch_(std::move(options.epoch)),
      defaults_(std::move(*options.defaults)),
      candidates_(std::move(options.candidates)) {
    Recorder recorder = options.recorder ? std::move(options.recorder) : Recorder([](auto, auto, auto, auto) {});
    // Races copy this pointer, which keeps the client, recorder and anchors alive if the router is
    // destroyed while they run.
    probing_ = std::make_shared<const Probing>(
        Probing{options.executor, options.timers, HttpsClient(options.executor, *options.timers), std::move(recorder),
                std::move(options.anchors)});
}

std::shared_ptr<ControlEndpointRouter> ControlEndpointRouter::create(Options options) {
    if (!options.executor || !options.timers || !options.epoch || !options.defaults) {
        throw std::invalid_argument("ControlEndpointRouter needs an executor, timers, an epoch and defaults");
    }
    // Shared ownership is required: orderedEndpoints() calls weak_from_this(). The private
    // constructor rules out std::make_shared.
    return std::shared_ptr<ControlEndpointRouter>(new ControlEndpointRouter(std::move(options)));
}

std::string ControlEndpointRouter::routeKey(const Endpoints& candidates) {
    std::string text;
    for (std::size_t i = 0; i < candidates.size(); ++i) {
        if (i > 0) text += "|";
        text += candidates[i].url.text();
        text += "#";
        if (candidates[i].certificate) text += base64::encode(*candidates[i].certificate);
    }
    return std::string(routeKeyPrefix) + sha256Hex(text);
}

Endpoints ControlEndpointRouter::ordered(const Endpoints& endpoints, const std::optional<Url>& preferring) {
    Endpoints out = endpoints;
    if (preferring) {
        // [A, B, C] preferring C becomes [C, A, B]. A preferred URL that is no longer in the list
        // changes nothing.
        std::stable_partition(out.begin(), out.end(), [&](const AccessAPI::Endpoint& e) { return e.url == *preferring; });
    }
    return out;
}

std::optional<ControlEndpointRouter::Entry> ControlEndpointRouter::entry(const std::string& routeKey) const {
    std::lock_guard lock(mutex_);
    // Returns the entry even when it has expired or belongs to an older epoch; only
    // orderedEndpoints() checks that.
    if (auto it = entries_.find(routeKey); it != entries_.end()) return it->second;
    return std::nullopt;
}

std::size_t ControlEndpointRouter::waitingCallers(const std::string& routeKey) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Races of one list from different epochs can run side by side, so the count sums over every
    // flight key with this prefix.
    const std::string prefix = routeKey + ":";
    for (const auto& [flightKey, flight] : flights_) {
        if (flightKey.compare(0, prefix.size(), prefix) != 0) continue;
        count += flight->waiters();
    }
    return count;
}

void ControlEndpointRouter::forgetEndpoint(const Url& url) {
    std::lock_guard lock(mutex_);
    // A race still running can add the same URL again when it ends, and a stored route still gives
    // it the first start in the next race.
    std::erase_if(entries_, [&](const auto& item) { return item.second.url == url; });
}

boost::asio::awaitable<Endpoints> ControlEndpointRouter::orderedEndpoints(Endpoints endpoints) {
    // Returns before the candidate checks, which would refuse plain "http".
    if (endpoints.empty() || isLoopbackList(endpoints)) co_return endpoints;

    // Written as a statement: GCC 12 miscompiles a co_await inside "?:".
    Endpoints candidates;
    if (candidates_) {
        candidates = co_await candidates_(std::move(endpoints));
    } else {
        candidates = std::move(endpoints);
    }
    // One unusable entry refuses the whole list; it is not filtered out.
    if (candidates.empty() || candidates.size() > maximumCandidates ||
        !std::all_of(candidates.begin(), candidates.end(), isUsableCandidate)) {
        throw AccessAPIError::unavailable();
    }

    const std::string key = routeKey(candidates);
    // Read once and used for the lookup, the flight key and the final check in raceEnded(), so all
    // three mean the same network.
    const std::int64_t epoch = epoch_->current();
    const std::string flightKey = flightKeyOf(key, epoch);
    std::shared_ptr<Flight> flight;
    std::optional<Endpoints> start;
    {
        // Lookup and registration share one critical section; otherwise two callers could both
        // miss and start two races for the same key.
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key);
            it != entries_.end() && it->second.epoch == epoch && it->second.expires > timers_->uptime()) {
            // The comparison is strict: a winner stored at uptime 100 expires at 145, and a call
            // at exactly 145 races again.
            Endpoints remembered = ordered(candidates, it->second.url);
            co_return remembered;
        }
        if (auto it = flights_.find(flightKey); it != flights_.end()) {
            flight = it->second;
        } else {
            std::optional<Url> stored;
            // A stored route has no epoch or expiry, so it is never returned as an answer. It only
            // moves its candidate to index 0, which is probed without delay.
            if (auto text = defaults_.string(key).value) stored = Url::parse(*text);
            start = ordered(candidates, stored);
            flight = std::make_shared<Flight>();
            flights_.emplace(flightKey, flight);
        }
    }
    // Set only for the caller that registered the flight. raceEnded() locks mutex_ too, so the
    // race is spawned after the lock is released.
    if (start) {
        // The race runs outside every caller; its end is recorded on the
        // router before any caller hears of it.
        asio::co_spawn(asio::make_strand(executor_), probeEndpoints(probing_, std::move(*start)),
                       [weak = weak_from_this(), flight, key, flightKey, epoch](std::exception_ptr error,
                                                                                Endpoints winners) {
                           // On an error the flight is still removed, but no winner is remembered.
                           // The handler owns the flight, so waiting callers get their outcome
                           // even when the router is gone.
                           if (auto self = weak.lock()) self->raceEnded(key, flightKey, epoch, error ? nullptr : &winners);
                           flight->finish(error, std::move(winners));
                       });
    }
    co_return co_await waitFor(flight);
}

void ControlEndpointRouter::raceEnded(const std::string& key, const std::string& flightKey, std::int64_t epoch,
                                      const Endpoints* winners) {
    std::optional<Url> winner;
    {
        std::lock_guard lock(mutex_);
        // Comes before the early return so that failed races are removed too; a leftover flight
        // would keep later callers of this key on a finished race.
        flights_.erase(flightKey);
        // A winner found across a network change belongs to no network.
        if (!winners || winners->empty() || epoch_->current() != epoch) return;
        winner = winners->front().url;
        // The lifetime counts from the end of the race, not from its start.
        entries_.insert_or_assign(key, Entry{*winner, timers_->uptime() + winnerLifetime, epoch});
    }
    // Runs outside the lock, so storage does not hold up other callers. An Error escaping here
    // would skip flight->finish() and leave the waiting callers without a result.
    try {
        defaults_.setString(key, winner->text());
    } catch (const Error&) {
        // The route is only a head start for the next race; it stays in memory.
    }
}

// The pointer is taken by value: the coroutine frame keeps the flight alive after raceEnded() has
// dropped it from the map.
boost::asio::awaitable<Endpoints> ControlEndpointRouter::waitFor(std::shared_ptr<Flight> flight) {
    co_return co_await flight->asyncWait(asio::use_awaitable);
}

namespace {

// The race's end: the first probe that finds an entry point wins and the
// others are cancelled.
struct FirstWinner {
    asio::cancellation_type_t operator()(const std::exception_ptr& error,
                                         const std::optional<std::size_t>& index) const {
        // A probe that ends without an index does not stop the group, so slower candidates keep
        // their chance. The optional is tested, not its value, because index 0 can win.
        return !error && index ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

}  // namespace

boost::asio::awaitable<Endpoints> ControlEndpointRouter::probeEndpoints(std::shared_ptr<const Probing> probing,
                                                                        Endpoints start) {
    probing->recorder("api_selection", "", "", "Checking " + std::to_string(start.size()) + " control entries");
    // The probes share the race's strand (it runs on one): the group cancels
    // the losers from the winner's completion, which must not run beside a
    // loser's own steps on another thread. Launched from that strand, every
    // probe has started before any can win.
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    using Operation = decltype(asio::co_spawn(strand, probe(probing, start[0], 0), asio::deferred));
    std::vector<Operation> children;
    for (std::size_t i = 0; i < start.size(); ++i) {
        // Deferred: a probe does not start until async_wait() launches the group.
        children.push_back(asio::co_spawn(strand, probe(probing, start[i], i), asio::deferred));
    }
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(children))
                                        .async_wait(FirstWinner{}, asio::use_awaitable);
    std::optional<std::size_t> winner;
    // Goes by order of completion because several probes may succeed before the cancellation
    // reaches them. With order {2, 0, 1}, child 2 failed and child 0 successful, candidate 0 wins.
    for (const auto child : order) {
        if (!errors[child] && results[child]) {
            winner = results[child];
            break;
        }
    }
    // Reaches every caller waiting on this flight through flight->finish().
    if (!winner) throw AccessAPIError::unavailable();

    probing->recorder("api_selected", start[*winner].url.host(), "", "Active control plane selected");
    // Losers stay in the list as fallbacks, in starting order: [A, B, C] with winner 2 gives [C,
    // A, B].
    Endpoints result{start[*winner]};
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (i != *winner) result.push_back(start[i]);
    }
    co_return result;
}

boost::asio::awaitable<std::optional<std::size_t>> ControlEndpointRouter::probe(std::shared_ptr<const Probing> probing,
                                                                                AccessAPI::Endpoint endpoint,
                                                                                std::size_t index) {
    auto state = co_await asio::this_coro::cancellation_state;
    // Checked again after the waits, so a loser cancelled just as its answer arrives neither
    // records an event nor reports success.
    auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };

    // Indexes 0, 1 and 4 wait 0, 0.15 and 0.6 seconds. Index 11 also waits 0.6, so in a full list
    // of twelve the last eight start together.
    const double delay = static_cast<double>(std::min(index, staggerSteps)) * probeStagger;
    if (delay > 0) {
        try {
            co_await sleepFor(*probing->timers, delay);
        } catch (const Error&) {
            co_return std::nullopt;  // cancelled while waiting: nothing recorded
        }
    }
    if (cancelled()) co_return std::nullopt;

    const Url& base = endpoint.url;
    const std::string host = base.host();
    const bool controlPath = base.encodedPath() == "/v1/control";
    // The segments are added to the entry's own path, so an entry at "/v1/control" is probed at
    // "/v1/control/v1/billing/plans".
    HttpsRequest request(base.appendingPathSegments({"v1", "billing", "plans"}));
    // An answer from a cache would say nothing about whether the entry point itself is reachable.
    request.headers = {{"Cache-Control", "no-cache"}};
    request.idleTimeout = controlPath ? controlPathIdleTimeout : probeIdleTimeout;
    request.totalTimeout = controlPath ? controlPathTotalTimeout : probeTotalTimeout;
    request.maxBodyBytes = maximumProbeBody;
    AccessTrust(host, endpoint.certificate, probing->anchors).configure(request);

    // Taken after the stagger, so elapsedMs measures the request alone.
    const double started = probing->timers->uptime();
    HttpsResponse response;
    try {
        response = co_await probing->client.send(std::move(request));
    } catch (const Error& error) {
        // Losing the race is not a failure of the entry point, so cancelled requests are left out
        // of the events.
        if (!cancelled() && !error.isCancellation()) {
            probing->recorder("api_probe_failure", host, "", error.domain() + " code=" + std::to_string(error.code()));
        }
        co_return std::nullopt;
    }
    if (cancelled()) co_return std::nullopt;

    const auto elapsedMs = static_cast<std::int64_t>(std::floor((probing->timers->uptime() - started) * 1000));
    // An answer that is not HTTP is recorded as status 0 and then fails the check for 200.
    const int status = response.isHTTP ? response.status : 0;
    probing->recorder("api_probe", host, "",
                      "status=" + std::to_string(status) + " elapsedMs=" + std::to_string(elapsedMs));

    // No failure event is added here; the "api_probe" event above already carries the status.
    if (status != 200 || response.bodyTooLarge) co_return std::nullopt;
    const json::Json body = parseProbeBody(response.body);
    // A bare value such as 42 is recorded as a failure. An array passes here but is refused below
    // without a further event.
    if (body.is_discarded() || !(body.is_object() || body.is_array())) {
        const Error error = jsonParseError();
        probing->recorder("api_probe_failure", host, "", error.domain() + " code=" + std::to_string(error.code()));
        co_return std::nullopt;
    }
    if (!body.is_object()) co_return std::nullopt;
    const auto plans = body.find("plans");
    // A 200 from something other than the service is unlikely to carry this field. An empty array
    // is enough to win.
    if (plans == body.end() || !plans->is_array()) co_return std::nullopt;
    // The position in the race's starting order, not in the caller's candidate list.
    co_return index;
}

}  // namespace qm
