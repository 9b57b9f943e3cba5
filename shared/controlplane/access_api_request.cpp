/*
 * Sends one control-plane request to a list of entry points, one after another, until an answer is
 * accepted or the rules forbid going on. makeStandard wires an endpoint directory into a router
 * and the router into the shared request environment. perform then reads the resources, classifies
 * the path, asks the environment for an order and walks the candidates. A 200 body goes to the
 * caller's reader, whose qm::Error counts as a failed attempt just like a broken transfer. Whether
 * a failure leads to the next entry point depends on kind.repeatable, since another request might
 * otherwise be carried out twice.
 */
#include "shared/controlplane/access_api_request.hpp"

#include <cmath>
#include <stdexcept>

#include <boost/asio/this_coro.hpp>

#include "platform/core/osta_error.hpp"
#include "platform/net/https_client.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_api_request_rules.hpp"
#include "shared/controlplane/access_trust.hpp"
#include "shared/controlplane/control_endpoint_directory.hpp"
#include "shared/controlplane/control_endpoint_router.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm::AccessAPI {

namespace asio = boost::asio;

namespace {

// Uptime is in seconds: a start of 2.5 and a present reading of 2.7379 give 237.9, which truncates
// to "237". A negative difference is shown as 0.
std::string elapsedMilliseconds(const TimerService& timers, double started) {
    const double ms = std::trunc((timers.uptime() - started) * 1000);
    return std::to_string(static_cast<long long>(ms < 0 ? 0 : ms));
}

// The presence of the body, not its length, picks the method: an empty string still makes a POST.
HttpsRequest makeRequest(const Url& url, const std::optional<std::string>& token,
                         const std::optional<std::string>& body) {
    HttpsRequest request(url, body ? "POST" : "GET");
    if (token) request.headers.emplace_back("Authorization", "Bearer " + *token);
    request.headers.emplace_back("X-Quillmere-Address-Pool", "2");
    if (body) {
        request.headers.emplace_back("Content-Type", "application/json");
        request.body = *body;
    }
    // Reading stops at the first byte past what may be used.
    request.maxBodyBytes = answerSizeLimit - 1;
    return request;
}

// A body that does not decode as Failure, such as an HTML page, yields the fallback text, so the
// rejection keeps its status instead of turning into a decoding error.
std::string rejectionMessage(const std::string& body) {
    try {
        return json::decodeText<Failure>(body, json::Coder::platform()).error;
    } catch (const Error&) {
        return std::string(AccessAPIError::rejectedFallbackText);
    }
}

asio::awaitable<bool> isCancelled() {
    const auto state = co_await asio::this_coro::cancellation_state;
    co_return state.cancelled() != asio::cancellation_type::none;
}

}  // namespace

Standard makeStandard(Runtime& runtime, std::shared_ptr<ControlPlaneSink> sink, const DefaultsStore& defaults,
                      const std::filesystem::path& resources, std::string numericEntryHost, TrustAnchors anchors) {
    auto directory = ControlEndpointDirectory::create(runtime.executor(), runtime.timers(), runtime.sharedClock(),
                                                      defaults, resources, anchors);
    auto record = [sink](std::string_view stage, std::string_view node, std::string_view transport,
                         std::string_view detail) { sink->record(stage, node, transport, detail); };
    ControlEndpointRouter::Options options;
    options.executor = runtime.executor();
    options.timers = &runtime.timers();
    options.epoch = ControlNetworkEpoch::start(runtime);
    options.defaults = defaults;
    options.candidates = [directory](std::vector<Endpoint> list) { return directory->candidateEndpoints(std::move(list)); };
    options.recorder = record;
    options.anchors = anchors;
    auto router = ControlEndpointRouter::create(std::move(options));
    Environment environment;
    environment.executor = runtime.executor();
    // A plain pointer into the runtime: the environment must not be used once the runtime is gone.
    environment.timers = &runtime.timers();
    environment.resources = resources;
    environment.clock = runtime.sharedClock();
    // The lambdas share ownership of the router, so a request still holding this environment keeps
    // the router alive after Standard is dropped.
    environment.orderedEndpoints = [router](std::vector<Endpoint> list) {
        return router->orderedEndpoints(std::move(list));
    };
    environment.forgetEndpoint = [router](const Url& url) { router->forgetEndpoint(url); };
    environment.record = std::move(record);
    environment.hasVPNDataConsent = [defaults] { return hasVPNDataConsent(defaults); };
    environment.numericEntryHost = std::move(numericEntryHost);
    environment.anchors = std::move(anchors);
    Standard standard;
    standard.router = std::move(router);
    standard.requests = std::make_shared<const Environment>(std::move(environment));
    return standard;
}

namespace detail {

// The answer's key must equal the program's own before either catalog is verified. A qm::Error
// thrown here reaches perform through the reader, so a repeatable request moves on to the next
// entry point.
void checkAnswer(const AccessConfiguration& configuration, const Bytes& catalogKey, Date now) {
    if (configuration.catalogKey != catalogKey || configuration.deviceID.empty()) {
        throw OstaError::message(std::string(invalidConfigurationText));
    }
    SignedNodeCatalog::verify(configuration.catalog, catalogKey, now, false, "");
    if (configuration.smartCatalog) SignedNodeCatalog::verify(*configuration.smartCatalog, catalogKey, now, false, "smart");
}

asio::awaitable<void> perform(Requests requests, std::string path, std::optional<std::string> token,
                              std::optional<std::string> body, AnswerReader read) {
    if (!requests) throw std::logic_error("AccessAPI: a request without an environment");
    // Held in the coroutine frame, which keeps the environment alive across every suspension of
    // this request.
    const Requests env = std::move(requests);
    TimerService& timers = *env->timers;

    // Preparation: nothing is sent yet.
    const auto resources = loadResources(env->resources);
    checkEndpointCount(resources.bootstrap);
    const RequestClass kind = classify(path, body.has_value());
    auto candidates = endpointsForBody(resources.bootstrap.endpoints, body ? body->size() : 0, env->numericEntryHost);
    const auto ordered = co_await env->orderedEndpoints(std::move(candidates));

    // Taken after the router has answered, so time spent on ordering the candidates does not count
    // against the deadline.
    const double deadline = timers.uptime() + boundedDeadlineSeconds;
    if (co_await isCancelled()) throw cancelledError();
    const HttpsClient client(env->executor, timers);

    for (const auto& endpoint : ordered) {
        // An unusable entry is passed over without a record; if the whole list is unusable, the
        // loop ends in unavailable().
        if (!isUsableEndpoint(endpoint)) continue;
        const double started = timers.uptime();
        const std::string host = endpoint.url.host();
        if (kind.traced) env->record("api_start", host, "", "operation=" + path);
        const AccessTrust trust(host, endpoint.certificate, env->anchors);
        // With 15 seconds in all, a first attempt that took 6 leaves 9 for the second; once
        // nothing is left, the remaining entry points are not tried.
        if (kind.bounded && timers.uptime() >= deadline) throw AccessAPIError::unavailable();
        const auto timeouts = attemptTimeouts(path, endpoint.url, kind.bounded, deadline - timers.uptime());
        const auto url = requestURL(endpoint.url, path);
        if (!url) continue;
        HttpsRequest request = makeRequest(*url, token, body);
        request.idleTimeout = timeouts.idle;
        request.totalTimeout = timeouts.total;
        trust.configure(request);

        // The error is carried out of the handler because co_await is not allowed inside a catch
        // block, and the cancellation check below needs it.
        std::exception_ptr failure;
        HttpsResponse response;
        try {
            response = co_await client.send(std::move(request));
        } catch (const Error&) {
            failure = std::current_exception();
        }

        if (!failure) {
            // An answer came back, so the service may have acted on the
            // request: only a repeatable one may go elsewhere. Nothing is
            // recorded and the router keeps the entry point.
            if (!response.isHTTP || response.bodyTooLarge) {
                if (kind.repeatable) continue;
                throw AccessAPIError::uncertain();
            }
            if (kind.traced) {
                env->record("api_response", host, "",
                            "status=" + std::to_string(response.status) +
                                " elapsedMs=" + elapsedMilliseconds(timers, started));
            }
            // A 503 to a GET moves on to the next entry point, while a 503 to a POST outside the
            // repeatable list ends as uncertain.
            if (response.status >= 500) {
                env->forgetEndpoint(endpoint.url);
                if (kind.repeatable) continue;
                throw AccessAPIError::uncertain();
            }
            // This covers 204 as well as 404: the service has given its verdict, so the router
            // keeps the entry point.
            if (response.status != 200) {
                throw AccessAPIError::rejected(response.status, rejectionMessage(response.body));
            }
            try {
                // The reader stores the answer on the caller's side; returning without an
                // exception is the sign of success.
                read(response.body, resources.catalogKey, env->clock->now());
                co_return;
            } catch (const Error&) {
                failure = std::current_exception();
            }
        }

        // A failed attempt: the transfer failed, or its 200 was unusable.
        Error error = [&failure]() -> Error {
            try {
                std::rethrow_exception(failure);
            } catch (const Error& e) {
                return e;
            }
        }();
        if (error.domain() == AccessAPIError::domain) throw error;
        // Checked before forgetEndpoint, so that a caller who gives up does not cost a working
        // entry point its place in the router.
        if (error.isCancellation() || co_await isCancelled()) throw cancelledError();
        env->forgetEndpoint(endpoint.url);
        if (kind.traced) {
            env->record("api_failure", host, "",
                        error.domain() + " code=" + std::to_string(error.code()) +
                            " elapsedMs=" + elapsedMilliseconds(timers, started));
        }
        // The transfer error is not examined for how far the request got, so even a failed
        // connection ends a non-repeatable request here.
        if (!kind.repeatable) throw AccessAPIError::uncertain();
    }
    throw AccessAPIError::unavailable();
}

}  // namespace detail
}  // namespace qm::AccessAPI
