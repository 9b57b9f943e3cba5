#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/api_entry_directory.hpp"

namespace qm {

// The directory step of the endpoint router: it turns the entry points of
// "Control.json" into the candidate list, either unchanged or merged with the
// entry points of the signed directory "api-entrypoints.json" that every entry
// point serves. The last accepted directory is kept in memory and in the user
// defaults; it is refetched 600 seconds after the last fetch started while it
// is in force, and 30 seconds after it when none is. Its entry points count
// only while the directory is in force by its own dates and signature, which
// are checked again at every use.
//
// The step never fails: without a signing key in "Control.json", without a
// valid directory, or when a fetch fails, the list goes on unchanged. Callers
// that arrive while a fetch runs and after their thresholds have run out wait
// for that same fetch; the fetch is not a child of any caller and is bounded
// by its own short time-outs.
class ControlEndpointDirectory : public std::enable_shared_from_this<ControlEndpointDirectory> {
public:
    // "Control.json" as this step reads it: only the directory's signing key,
    // the raw 32-byte Ed25519 public key as Base64 text.
    struct Configuration {
        std::optional<Bytes> discoveryKey;

        static constexpr auto jsonFields() {
            return std::tuple{json::field("discoveryKey", &Configuration::discoveryKey)};
        }
    };

    static constexpr std::string_view defaultsKey = "quillmere.api-directory-v1";
    // Seconds after the start of the last fetch before the next one.
    static constexpr double refreshInterval = 600;
    static constexpr double retryInterval = 30;
    // Entry points of "Control.json" asked at once for the directory.
    static constexpr std::size_t fetchedEntryPoints = 4;
    // The candidate list never holds more.
    static constexpr std::size_t maximumCandidates = 12;

    // Fetches run on `executor` with time-outs on `timers`; dates come from
    // `clock`. The cached directory is read from `defaults` now, once; the
    // signing key from "Control.json" in `resources` (the program's resource
    // directory) at every use. Unpinned entry points are checked against
    // `anchors`.
    static std::shared_ptr<ControlEndpointDirectory> create(boost::asio::any_io_executor executor,
                                                            TimerService& timers,
                                                            std::shared_ptr<const Clock> clock,
                                                            DefaultsStore defaults, std::filesystem::path resources,
                                                            TrustAnchors anchors = TrustAnchors::machine());

    // The candidate list for `endpoints` (the list of "Control.json"). Never
    // throws.
    boost::asio::awaitable<std::vector<AccessAPI::Endpoint>> candidateEndpoints(
        std::vector<AccessAPI::Endpoint> endpoints);

    // The directory's entry points in its order, then those of `resource`
    // whose URL is not among them, in their order; at most 12.
    static std::vector<AccessAPI::Endpoint> mergedEndpoints(const std::vector<AccessAPI::Endpoint>& resource,
                                                            const std::vector<AccessAPI::Endpoint>& directory);

    // The envelope in memory (the last accepted one), for tests and diagnostics.
    std::optional<Bytes> directoryRaw() const;

private:
    struct PendingFetch;
    struct Network {
        boost::asio::any_io_executor executor;
        TimerService* timers;
        std::shared_ptr<const Clock> clock;
        TrustAnchors anchors;
    };

    ControlEndpointDirectory(boost::asio::any_io_executor executor, TimerService& timers,
                             std::shared_ptr<const Clock> clock, DefaultsStore defaults,
                             std::filesystem::path resources, TrustAnchors anchors);

    // The body of one fetch: the first usable answer of the first four entry
    // points of `from`, all asked at once; the others are then cancelled.
    static boost::asio::awaitable<std::optional<Bytes>> refreshDirectory(Network network,
                                                                         std::vector<AccessAPI::Endpoint> from,
                                                                         Bytes key,
                                                                         std::optional<APIEntryDirectory> current);
    // One entry point's answer, when it is a valid directory not older than `current`.
    static boost::asio::awaitable<std::optional<Bytes>> fetchDirectory(Network network,
                                                                       AccessAPI::Endpoint endpoint, Bytes key,
                                                                       std::optional<APIEntryDirectory> current);
    static boost::asio::awaitable<std::optional<Bytes>> waitFor(std::shared_ptr<PendingFetch> fetch);

    std::optional<APIEntryDirectory> inForce(const Bytes& key) const;

    Network network_;
    DefaultsStore defaults_;
    std::filesystem::path resources_;

    mutable std::mutex mutex_;
    std::optional<Bytes> directoryRaw_;
    // Uptime when the last fetch started; none before the first.
    std::optional<double> directoryChecked_;
    std::shared_ptr<PendingFetch> directoryTask_;
};

}  // namespace qm
