#pragma once

// The order in which a control-plane request tries the service's entry points.
//
// ControlEndpointRouter takes the entry points of "Control.json", lets the
// directory step turn them into the candidate list, and puts first the
// candidate that answers fastest on the current network. It finds that one
// with a short race of probes (GET <entry>/v1/billing/plans, no token, a
// 150 ms stagger), remembers the winner for 45 seconds per network epoch,
// lets every caller that asks meanwhile share the running race, and stores
// the last winner per candidate list in the user defaults
// ("quillmere.api-route." + key) so that the next race starts with it, also
// after a restart. A failed entry point is forgotten on request.
//
// One router serves a whole program (the one in its services set); its
// operations are safe from any thread and from several coroutines at once. A
// race is not a child of any caller: a caller cancelled while it waits keeps
// waiting and gets the race's result; the race goes on for the others.
//
// The directory step is a seam: by default the candidates are the list
// itself; the signed entry-point directory plugs in as
//     options.candidates = [directory](std::vector<AccessAPI::Endpoint> list) {
//         return directory->candidateEndpoints(std::move(list));
//     };

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/url.hpp"
#include "platform/net/https_client.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/timer_service.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/control_network_epoch.hpp"

namespace qm {

class Runtime;

class ControlEndpointRouter : public std::enable_shared_from_this<ControlEndpointRouter> {
public:
    using Endpoints = std::vector<AccessAPI::Endpoint>;
    // The directory step: the list of "Control.json" in, the candidate list
    // out. Never throws.
    using CandidateSource = std::function<boost::asio::awaitable<Endpoints>(Endpoints)>;
    // Where the router's events go: stage, node, transport, detail.
    using Recorder =
        std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)>;

    static constexpr std::string_view routeKeyPrefix = "quillmere.api-route.";
    static constexpr std::string_view probePath = "v1/billing/plans";
    static constexpr std::size_t maximumCandidates = 12;
    // A remembered winner counts this long after it was stored, in seconds.
    static constexpr double winnerLifetime = 45;
    // Probe i starts min(i, 4) × 0.15 seconds after the race.
    static constexpr double probeStagger = 0.15;
    static constexpr std::size_t staggerSteps = 4;
    static constexpr double probeIdleTimeout = 1.8;
    static constexpr double probeTotalTimeout = 2.2;
    // Entry points whose URL path is exactly "/v1/control".
    static constexpr double controlPathIdleTimeout = 10;
    static constexpr double controlPathTotalTimeout = 12;
    // The largest probe answer that can win.
    static constexpr std::size_t maximumProbeBody = 40'000;

    // The winner remembered for one candidate list.
    struct Entry {
        Url url;
        double expires;       // on the uptime clock of the router's timer service
        std::int64_t epoch;   // the network epoch read when the ordering started
    };

    struct Options {
        boost::asio::any_io_executor executor;  // races and probes run here
        TimerService* timers = nullptr;          // stagger, probe time-outs, lifetimes
        std::shared_ptr<ControlNetworkEpoch> epoch;
        std::optional<DefaultsStore> defaults;   // stored routes: the program's user defaults
        CandidateSource candidates;              // none: the list itself
        Recorder recorder;                       // none: nothing is recorded
        TrustAnchors anchors = TrustAnchors::machine();  // of unpinned entry points
    };

    // Throws std::invalid_argument without an executor, timers, an epoch or
    // defaults.
    static std::shared_ptr<ControlEndpointRouter> create(Options options);

    // The candidates in the order to try them. Lists of only "http" entry
    // points on host "127.0.0.1", and the empty list, come back unchanged.
    // Throws AccessAPIError::unavailable() for an unusable candidate list
    // (not 1 to 12 entries; an entry not "https", without host, or with a
    // user, query or fragment) and when no candidate wins the race.
    boost::asio::awaitable<Endpoints> orderedEndpoints(Endpoints endpoints);

    // Forgets every remembered winner at `url`; stored routes and running
    // races stay.
    void forgetEndpoint(const Url& url);

    // "quillmere.api-route." + the lower-case hexadecimal SHA-256 of the
    // list's text form: for each entry its URL, "#" and its certificate as
    // Base64 (nothing without one), joined with "|".
    static std::string routeKey(const Endpoints& candidates);
    // A stable partition: the entries whose URL is `preferring` first.
    static Endpoints ordered(const Endpoints& endpoints, const std::optional<Url>& preferring);

    // The remembered winner of a candidate list, for tests and diagnostics.
    std::optional<Entry> entry(const std::string& routeKey) const;
    // Callers waiting for a running race of a candidate list (tests, diagnostics).
    std::size_t waitingCallers(const std::string& routeKey) const;
    const ControlNetworkEpoch& epoch() const noexcept { return *epoch_; }

private:
    struct Flight;
    struct Probing;

    explicit ControlEndpointRouter(Options options);

    static boost::asio::awaitable<Endpoints> probeEndpoints(std::shared_ptr<const Probing> probing, Endpoints start);
    static boost::asio::awaitable<std::optional<std::size_t>> probe(std::shared_ptr<const Probing> probing,
                                                                    AccessAPI::Endpoint endpoint, std::size_t index);
    static boost::asio::awaitable<Endpoints> waitFor(std::shared_ptr<Flight> flight);
    void raceEnded(const std::string& key, const std::string& flightKey, std::int64_t epoch, const Endpoints* winners);

    boost::asio::any_io_executor executor_;
    TimerService* timers_;
    std::shared_ptr<ControlNetworkEpoch> epoch_;
    DefaultsStore defaults_;
    CandidateSource candidates_;
    std::shared_ptr<const Probing> probing_;

    mutable std::mutex mutex_;
    std::map<std::string, Entry> entries_;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
};

}  // namespace qm
