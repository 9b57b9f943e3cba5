#include "shared/controlplane/control_endpoint_router.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/support_connection_report.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_trust.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
using Endpoints = ControlEndpointRouter::Endpoints;

bool isLoopbackList(const Endpoints& endpoints) {
    return std::all_of(endpoints.begin(), endpoints.end(), [](const AccessAPI::Endpoint& e) {
        return e.url.scheme() == "http" && e.url.host() == "127.0.0.1";
    });
}

bool hasFragment(const Url& url) {
    auto parsed = boost::urls::parse_uri_reference(url.text());
    return !parsed || parsed->has_fragment();
}

bool isUsableCandidate(const AccessAPI::Endpoint& e) {
    return e.url.scheme() == "https" && !e.url.host().empty() && !e.url.hasUserInfo() && !e.url.encodedQuery() &&
           !hasFragment(e.url);
}

std::string flightKeyOf(const std::string& routeKey, std::int64_t epoch) {
    return routeKey + ":" + std::to_string(epoch);
}

// Each waiter of a race gets its own copy of the race's error, so no error
// object is shared between the threads that handle it.
std::exception_ptr ownCopy(const std::exception_ptr& error) {
    if (!error) return nullptr;
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return std::make_exception_ptr(e);
    } catch (...) {
        return std::current_exception();
    }
}

Error jsonParseError() {
    return decodingError(DecodingCode::dataCorrupted, "The probe answer is not a JSON object or array.");
}

}  // namespace

// One race shared by every caller of its flight key. Waiting for it cannot be
// cancelled: the race is not a child of any caller.
struct ControlEndpointRouter::Flight {
    std::mutex mutex;
    bool done = false;
    std::exception_ptr error;
    Endpoints result;
    std::vector<std::function<void()>> waiters;

    void finish(std::exception_ptr failure, Endpoints winners) {
        std::vector<std::function<void()>> resume;
        {
            std::lock_guard lock(mutex);
            done = true;
            error = failure;
            result = std::move(winners);
            resume.swap(waiters);
        }
        for (auto& waiter : resume) waiter();
    }
};

// What probes need, shared by the races of one router.
struct ControlEndpointRouter::Probing {
    asio::any_io_executor executor;
    TimerService* timers;
    HttpsClient client;
    Recorder recorder;
};

ControlEndpointRouter::ControlEndpointRouter(Options options)
    : executor_(options.executor),
      timers_(options.timers),
      epoch_(std::move(options.epoch)),
      defaults_(options.defaults ? std::move(*options.defaults) : DefaultsStore::standard()),
      candidates_(std::move(options.candidates)) {
    Recorder recorder = options.recorder ? std::move(options.recorder) : Recorder(SupportConnectionReport::record);
    probing_ = std::make_shared<const Probing>(
        Probing{options.executor, options.timers, HttpsClient(options.executor, *options.timers), std::move(recorder)});
}

std::shared_ptr<ControlEndpointRouter> ControlEndpointRouter::create(Options options) {
    if (!options.executor || !options.timers || !options.epoch) {
        throw std::invalid_argument("ControlEndpointRouter needs an executor, timers and an epoch");
    }
    return std::shared_ptr<ControlEndpointRouter>(new ControlEndpointRouter(std::move(options)));
}

std::shared_ptr<ControlEndpointRouter> ControlEndpointRouter::create(Runtime& runtime, CandidateSource candidates) {
    Options options;
    options.executor = runtime.executor();
    options.timers = &runtime.timers();
    options.epoch = ControlNetworkEpoch::start(runtime);
    options.candidates = std::move(candidates);
    return create(std::move(options));
}

namespace {
std::mutex sharedMutex;
std::shared_ptr<ControlEndpointRouter> sharedRouter;
}  // namespace

void ControlEndpointRouter::setShared(std::shared_ptr<ControlEndpointRouter> router) {
    std::lock_guard lock(sharedMutex);
    sharedRouter = std::move(router);
}

std::shared_ptr<ControlEndpointRouter> ControlEndpointRouter::shared() {
    std::lock_guard lock(sharedMutex);
    if (!sharedRouter) throw std::logic_error("no control endpoint router was set for this program");
    return sharedRouter;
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
        std::stable_partition(out.begin(), out.end(), [&](const AccessAPI::Endpoint& e) { return e.url == *preferring; });
    }
    return out;
}

std::optional<ControlEndpointRouter::Entry> ControlEndpointRouter::entry(const std::string& routeKey) const {
    std::lock_guard lock(mutex_);
    if (auto it = entries_.find(routeKey); it != entries_.end()) return it->second;
    return std::nullopt;
}

std::size_t ControlEndpointRouter::waitingCallers(const std::string& routeKey) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    const std::string prefix = routeKey + ":";
    for (const auto& [flightKey, flight] : flights_) {
        if (flightKey.compare(0, prefix.size(), prefix) != 0) continue;
        std::lock_guard flightLock(flight->mutex);
        count += flight->waiters.size();
    }
    return count;
}

void ControlEndpointRouter::forgetEndpoint(const Url& url) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& item) { return item.second.url == url; });
}

boost::asio::awaitable<Endpoints> ControlEndpointRouter::orderedEndpoints(Endpoints endpoints) {
    if (endpoints.empty() || isLoopbackList(endpoints)) co_return endpoints;

    // Written as a statement: GCC 12 miscompiles a co_await inside "?:".
    Endpoints candidates;
    if (candidates_) {
        candidates = co_await candidates_(std::move(endpoints));
    } else {
        candidates = std::move(endpoints);
    }
    if (candidates.empty() || candidates.size() > maximumCandidates ||
        !std::all_of(candidates.begin(), candidates.end(), isUsableCandidate)) {
        throw AccessAPIError::unavailable();
    }

    const std::string key = routeKey(candidates);
    const std::int64_t epoch = epoch_->current();
    const std::string flightKey = flightKeyOf(key, epoch);
    std::shared_ptr<Flight> flight;
    std::optional<Endpoints> start;
    {
        std::lock_guard lock(mutex_);
        if (auto it = entries_.find(key);
            it != entries_.end() && it->second.epoch == epoch && it->second.expires > timers_->uptime()) {
            Endpoints remembered = ordered(candidates, it->second.url);
            co_return remembered;
        }
        if (auto it = flights_.find(flightKey); it != flights_.end()) {
            flight = it->second;
        } else {
            std::optional<Url> stored;
            if (auto text = defaults_.string(key).value) stored = Url::parse(*text);
            start = ordered(candidates, stored);
            flight = std::make_shared<Flight>();
            flights_.emplace(flightKey, flight);
        }
    }
    if (start) {
        // The race runs outside every caller; its end is recorded on the
        // router before any caller hears of it.
        asio::co_spawn(executor_, probeEndpoints(probing_, std::move(*start)),
                       [weak = weak_from_this(), flight, key, flightKey, epoch](std::exception_ptr error,
                                                                                Endpoints winners) {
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
        flights_.erase(flightKey);
        // A winner found across a network change belongs to no network.
        if (!winners || winners->empty() || epoch_->current() != epoch) return;
        winner = winners->front().url;
        entries_.insert_or_assign(key, Entry{*winner, timers_->uptime() + winnerLifetime, epoch});
    }
    try {
        defaults_.setString(key, winner->text());
    } catch (const Error&) {
        // The route is only a head start for the next race; it stays in memory.
    }
}

boost::asio::awaitable<Endpoints> ControlEndpointRouter::waitFor(std::shared_ptr<Flight> flight) {
    auto executor = co_await asio::this_coro::executor;
    // The initiation is a named local (GCC 12 and lambda temporaries in co_await).
    auto initiation = [flight, executor](auto handler) {
        using Handler = decltype(handler);
        auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto resume = [box, flight, executor] {
            asio::post(executor, [box, flight] {
                auto handler = std::move(**box);
                box->reset();
                std::move(handler)(ownCopy(flight->error), flight->result);
            });
        };
        {
            std::lock_guard lock(flight->mutex);
            if (!flight->done) {
                flight->waiters.push_back(std::move(resume));
                return;
            }
        }
        resume();
    };
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::exception_ptr, Endpoints)>(
        std::move(initiation), asio::use_awaitable);
}

namespace {

// The children of one race: the first to yield an index wins, the others are
// cancelled at once, and the race ends when every child has ended.
struct Race {
    std::mutex mutex;
    std::optional<std::size_t> winner;
    std::size_t running = 0;
    std::vector<asio::any_io_executor> strands;
    std::vector<std::shared_ptr<asio::cancellation_signal>> signals;
    std::function<void()> whenEnded;
    bool ended = false;

    void childEnded(std::size_t child, std::optional<std::size_t> index) {
        std::function<void()> resume;
        {
            std::lock_guard lock(mutex);
            if (index && !winner) {
                winner = index;
                for (std::size_t other = 0; other < strands.size(); ++other) {
                    if (other == child) continue;
                    // A signal is emitted where its child runs.
                    asio::post(strands[other], [signal = signals[other]] {
                        signal->emit(asio::cancellation_type::terminal);
                    });
                }
            }
            if (--running == 0) {
                ended = true;
                resume = std::move(whenEnded);
            }
        }
        if (resume) resume();
    }
};

asio::awaitable<void> allEnded(std::shared_ptr<Race> race) {
    auto executor = co_await asio::this_coro::executor;
    auto initiation = [race, executor](auto handler) {
        using Handler = decltype(handler);
        auto box = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto resume = [box, executor] {
            asio::post(executor, [box] {
                auto handler = std::move(**box);
                box->reset();
                std::move(handler)();
            });
        };
        {
            std::lock_guard lock(race->mutex);
            if (!race->ended) {
                race->whenEnded = std::move(resume);
                return;
            }
        }
        resume();
    };
    co_await asio::async_initiate<decltype(asio::use_awaitable), void()>(std::move(initiation), asio::use_awaitable);
}

}  // namespace

boost::asio::awaitable<Endpoints> ControlEndpointRouter::probeEndpoints(std::shared_ptr<const Probing> probing,
                                                                        Endpoints start) {
    probing->recorder("api_selection", "", "", "Checking " + std::to_string(start.size()) + " control entries");
    auto race = std::make_shared<Race>();
    race->running = start.size();
    for (std::size_t i = 0; i < start.size(); ++i) {
        race->strands.emplace_back(asio::make_strand(probing->executor));
        race->signals.push_back(std::make_shared<asio::cancellation_signal>());
    }
    // A child that wins at once must not cancel the others before they are
    // spawned (a signal emitted before its co_spawn is lost): the winner's
    // cancellations wait for this lock.
    std::unique_lock spawning(race->mutex);
    for (std::size_t i = 0; i < start.size(); ++i) {
        asio::co_spawn(race->strands[i], probe(probing, start[i], i),
                       asio::bind_cancellation_slot(race->signals[i]->slot(),
                                                    [race, i](std::exception_ptr, std::optional<std::size_t> index) {
                                                        race->childEnded(i, index);
                                                    }));
    }
    spawning.unlock();
    co_await allEnded(race);
    if (!race->winner) throw AccessAPIError::unavailable();

    const std::size_t winner = *race->winner;
    probing->recorder("api_selected", start[winner].url.host(), "", "Active control plane selected");
    Endpoints result{start[winner]};
    for (std::size_t i = 0; i < start.size(); ++i) {
        if (i != winner) result.push_back(start[i]);
    }
    co_return result;
}

boost::asio::awaitable<std::optional<std::size_t>> ControlEndpointRouter::probe(std::shared_ptr<const Probing> probing,
                                                                                AccessAPI::Endpoint endpoint,
                                                                                std::size_t index) {
    auto state = co_await asio::this_coro::cancellation_state;
    auto cancelled = [&state] { return state.cancelled() != asio::cancellation_type::none; };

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
    HttpsRequest request(base.appendingPathSegments({"v1", "billing", "plans"}));
    request.headers = {{"Cache-Control", "no-cache"}};
    request.idleTimeout = controlPath ? controlPathIdleTimeout : probeIdleTimeout;
    request.totalTimeout = controlPath ? controlPathTotalTimeout : probeTotalTimeout;
    request.maxBodyBytes = maximumProbeBody;
    AccessTrust(host, endpoint.certificate).configure(request);

    const double started = probing->timers->uptime();
    HttpsResponse response;
    try {
        response = co_await probing->client.send(std::move(request));
    } catch (const Error& error) {
        if (!cancelled() && !error.isCancellation()) {
            probing->recorder("api_probe_failure", host, "", error.domain() + " code=" + std::to_string(error.code()));
        }
        co_return std::nullopt;
    }
    if (cancelled()) co_return std::nullopt;

    const auto elapsedMs = static_cast<std::int64_t>(std::floor((probing->timers->uptime() - started) * 1000));
    const int status = response.isHTTP ? response.status : 0;
    probing->recorder("api_probe", host, "",
                      "status=" + std::to_string(status) + " elapsedMs=" + std::to_string(elapsedMs));

    if (status != 200 || response.bodyTooLarge) co_return std::nullopt;
    const auto body = nlohmann::json::parse(response.body, nullptr, false);
    if (body.is_discarded() || !(body.is_object() || body.is_array())) {
        const Error error = jsonParseError();
        probing->recorder("api_probe_failure", host, "", error.domain() + " code=" + std::to_string(error.code()));
        co_return std::nullopt;
    }
    if (!body.is_object()) co_return std::nullopt;
    const auto plans = body.find("plans");
    if (plans == body.end() || !plans->is_array()) co_return std::nullopt;
    co_return index;
}

}  // namespace qm
