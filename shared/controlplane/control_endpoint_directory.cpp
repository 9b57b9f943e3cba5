#include "shared/controlplane/control_endpoint_directory.hpp"

#include <algorithm>
#include <functional>
#include <set>
#include <string>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/net/https_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/shared_outcome.hpp"
#include "shared/controlplane/access_trust.hpp"

namespace qm {

namespace asio = boost::asio;
using AccessAPI::Endpoint;

// A fetch in progress, shared by every caller that waits for it.
struct ControlEndpointDirectory::PendingFetch : SharedOutcome<std::optional<Bytes>> {};

namespace {

// Short waits: the directory is an extra, never a reason to hold a request up.
constexpr double fetchIdleTimeout = 1.8;
constexpr double fetchTotalTimeout = 2.5;
constexpr double controlFetchIdleTimeout = 10;
constexpr double controlFetchTotalTimeout = 12;

bool isControlEntry(const Url& url) { return url.encodedPath() == "/v1/control"; }

// The signing key of "Control.json" in `resources`, or nothing when the
// feature is off.
std::optional<Bytes> discoveryKey(const std::filesystem::path& resources) {
    try {
        auto configuration = json::decodeBytes<ControlEndpointDirectory::Configuration>(
            AccessAPI::readResource(resources, AccessAPI::controlResource), json::Coder::platform());
        if (!configuration.discoveryKey || configuration.discoveryKey->size() != 32) return std::nullopt;
        return configuration.discoveryKey;
    } catch (const Error&) {
        // Missing, unreadable or undecodable: no directory.
        return std::nullopt;
    }
}

// Finishes a race as soon as one child yields bytes; the others are cancelled.
struct FirstDirectory {
    asio::cancellation_type_t operator()(const std::exception_ptr& error, const std::optional<Bytes>& bytes) const {
        return !error && bytes ? asio::cancellation_type::all : asio::cancellation_type::none;
    }
};

HttpsRequest directoryRequest(const Endpoint& endpoint, const TrustAnchors& anchors) {
    HttpsRequest request(endpoint.url.appendingPathSegments({"api-entrypoints.json"}));
    request.headers = {{"Cache-Control", "no-cache"}};
    const bool control = isControlEntry(endpoint.url);
    request.idleTimeout = control ? controlFetchIdleTimeout : fetchIdleTimeout;
    request.totalTimeout = control ? controlFetchTotalTimeout : fetchTotalTimeout;
    AccessTrust(endpoint.url.host(), endpoint.certificate, anchors).configure(request);
    // Reading stops past this many bytes: a hostile answer cannot grow the buffer.
    request.maxBodyBytes = APIEntryDirectory::maximumSize;
    return request;
}

// The answer's bytes when they are a directory this step may use.
std::optional<Bytes> acceptedDirectory(const HttpsResponse& response, const Bytes& key,
                                       const std::optional<APIEntryDirectory>& current, Date now) {
    if (!response.isHTTP || response.bodyTooLarge || response.status != 200) return std::nullopt;
    Bytes bytes = toBytes(response.body);
    try {
        const auto directory = APIEntryDirectory::verify(bytes, key, now);
        if (current && directory.version < current->version) return std::nullopt;
    } catch (const Error&) {
        return std::nullopt;
    }
    return bytes;
}

}  // namespace

ControlEndpointDirectory::ControlEndpointDirectory(asio::any_io_executor executor, TimerService& timers,
                                                   std::shared_ptr<const Clock> clock, DefaultsStore defaults,
                                                   std::filesystem::path resources, TrustAnchors anchors)
    : network_{std::move(executor), &timers, std::move(clock), std::move(anchors)},
      defaults_(std::move(defaults)),
      resources_(std::move(resources)) {
    auto cached = defaults_.data(defaultsKey);
    if (cached.value) directoryRaw_ = std::move(*cached.value);
}

std::shared_ptr<ControlEndpointDirectory> ControlEndpointDirectory::create(asio::any_io_executor executor,
                                                                           TimerService& timers,
                                                                           std::shared_ptr<const Clock> clock,
                                                                           DefaultsStore defaults,
                                                                           std::filesystem::path resources,
                                                                           TrustAnchors anchors) {
    return std::shared_ptr<ControlEndpointDirectory>(new ControlEndpointDirectory(
        std::move(executor), timers, std::move(clock), std::move(defaults), std::move(resources), std::move(anchors)));
}

std::optional<Bytes> ControlEndpointDirectory::directoryRaw() const {
    std::lock_guard lock(mutex_);
    return directoryRaw_;
}

std::vector<Endpoint> ControlEndpointDirectory::mergedEndpoints(const std::vector<Endpoint>& resource,
                                                                const std::vector<Endpoint>& directory) {
    std::vector<Endpoint> merged = directory;
    std::set<std::string> directoryURLs;
    for (const auto& endpoint : directory) directoryURLs.insert(endpoint.url.text());
    for (const auto& endpoint : resource) {
        if (!directoryURLs.contains(endpoint.url.text())) merged.push_back(endpoint);
    }
    if (merged.size() > maximumCandidates) merged.resize(maximumCandidates);
    return merged;
}

std::optional<APIEntryDirectory> ControlEndpointDirectory::inForce(const Bytes& key) const {
    std::optional<Bytes> raw;
    {
        std::lock_guard lock(mutex_);
        raw = directoryRaw_;
    }
    if (!raw) return std::nullopt;
    try {
        return APIEntryDirectory::verify(*raw, key, network_.clock->now());
    } catch (const Error&) {
        return std::nullopt;
    }
}

asio::awaitable<std::vector<Endpoint>> ControlEndpointDirectory::candidateEndpoints(std::vector<Endpoint> endpoints) {
    const auto key = discoveryKey(resources_);
    if (!key) co_return endpoints;

    const auto current = inForce(*key);
    std::shared_ptr<PendingFetch> fetch;
    {
        std::lock_guard lock(mutex_);
        const double now = network_.timers->uptime();
        const double elapsed = directoryChecked_ ? now - *directoryChecked_ : refreshInterval;
        if (current && elapsed < refreshInterval) co_return mergedEndpoints(endpoints, current->endpoints);
        if (!current && elapsed < retryInterval) co_return endpoints;
        if (directoryTask_) {
            fetch = directoryTask_;
        } else {
            directoryChecked_ = now;
            fetch = std::make_shared<PendingFetch>();
            directoryTask_ = fetch;
            // A failed fetch is no directory, like an unusable answer.
            auto done = [fetch](std::exception_ptr, std::optional<Bytes> bytes) { fetch->finish(nullptr, std::move(bytes)); };
            // The race runs on its own strand, which its fetches share.
            asio::co_spawn(asio::make_strand(network_.executor), refreshDirectory(network_, endpoints, *key, current),
                           std::move(done));
        }
    }

    auto bytes = co_await waitFor(fetch);
    {
        std::lock_guard lock(mutex_);
        if (directoryTask_ == fetch) directoryTask_.reset();
    }
    if (bytes) {
        try {
            auto fetched = APIEntryDirectory::verify(*bytes, *key, network_.clock->now());
            {
                std::lock_guard lock(mutex_);
                directoryRaw_ = *bytes;
            }
            try {
                defaults_.setData(defaultsKey, *bytes);
            } catch (const Error&) {
                // The directory stays in force in memory; the next accepted
                // fetch writes the cache again.
            }
            co_return mergedEndpoints(endpoints, fetched.endpoints);
        } catch (const Error&) {
            // Expired or otherwise refused since it was fetched: as no answer.
        }
    }
    if (current) co_return mergedEndpoints(endpoints, current->endpoints);
    co_return endpoints;
}

asio::awaitable<std::optional<Bytes>> ControlEndpointDirectory::waitFor(std::shared_ptr<PendingFetch> fetch) {
    co_return co_await fetch->asyncWait(asio::use_awaitable);
}

asio::awaitable<std::optional<Bytes>> ControlEndpointDirectory::refreshDirectory(
    Network network, std::vector<Endpoint> from, Bytes key, std::optional<APIEntryDirectory> current) {
    if (from.size() > fetchedEntryPoints) from.resize(fetchedEntryPoints);
    if (from.empty()) co_return std::nullopt;
    // The fetches share the race's strand: the group cancels the losers from
    // the winner's completion, and that must not run beside a loser's own
    // steps on another thread (its completion clears the slot being
    // signalled). The group is also launched from that strand, so every fetch
    // has started before any can win: a fetch cancelled before its first step
    // would end the process (the coroutine runtime rethrows the cancellation
    // outside the fetch).
    const asio::any_io_executor strand = co_await asio::this_coro::executor;
    using Operation =
        decltype(asio::co_spawn(strand, fetchDirectory(network, from[0], key, current), asio::deferred));
    std::vector<Operation> children;
    for (const auto& endpoint : from) {
        children.push_back(asio::co_spawn(strand, fetchDirectory(network, endpoint, key, current), asio::deferred));
    }
    auto [order, errors, results] = co_await asio::experimental::make_parallel_group(std::move(children))
                                        .async_wait(FirstDirectory{}, asio::use_awaitable);
    for (const auto index : order) {
        if (!errors[index] && results[index]) co_return std::move(results[index]);
    }
    co_return std::nullopt;
}

asio::awaitable<std::optional<Bytes>> ControlEndpointDirectory::fetchDirectory(
    Network network, Endpoint endpoint, Bytes key, std::optional<APIEntryDirectory> current) {
    const HttpsClient client(network.executor, *network.timers);
    HttpsResponse response;
    try {
        response = co_await client.send(directoryRequest(endpoint, network.anchors));
    } catch (const Error&) {
        // Transport errors, refused trust and cancellation all mean: no directory.
        co_return std::nullopt;
    }
    co_return acceptedDirectory(response, key, current, network.clock->now());
}

}  // namespace qm
