#pragma once

// AccessAPI::request: the one routine every JSON request of the control plane
// goes through (access, sign-in, billing, device link, diagnostics, support).
//
//     auto configuration = co_await qm::AccessAPI::request<qm::AccessConfiguration>(
//         requests, "v1/access/config", access.token);
//     co_await qm::AccessAPI::request<qm::AccessAPI::Ack>(
//         requests, "v1/customer/device-logout", access.token, std::string("{}"));
//
// The answer type is any record with jsonFields() (or std::optional of one,
// for answers that may be JSON null); a 200 answer is decoded in the service
// form (ISO 8601 dates). `requests` is the program's request environment
// (CoreServices::requests(), or a test's own), handed to every object that
// sends requests when it is made. It may be awaited from any executor (a
// runtime strand, the Qt thread's executor); the exchanges themselves run on
// the runtime the environment names and the result arrives on the caller's
// executor.
//
// Around one HTTPS exchange it adds: the entry points of "Control.json" in the
// endpoint router's order; one attempt per entry point, never in parallel,
// each with its own trust (the entry point's pinned certificate, or the
// system's) and time-outs chosen by the kind of request; an overall deadline
// of 15 seconds for quick reads; failover to the next entry point only for
// requests that may be repeated.
//
// Outcomes (errors are qm::Error values):
// - the decoded answer of a 200;
// - AccessAPIError::rejected(status, message) at once for any other status
//   below 500 (the body's "error", or "Не удалось подтвердить доступ"); no
//   other entry point is tried;
// - AccessAPIError::uncertain() when a request that is not repeatable failed
//   after it may have reached the service (time-out, lost connection, a
//   status of 500 or more, an unusable 200, an answer of 40,000 bytes or more
//   or one that is no HTTP): it is never sent a second time;
// - AccessAPIError::unavailable() when every entry point was used up, when
//   "Control.json" lists fewer than 1 or more than 4, or when a quick read ran
//   past its deadline;
// - OstaError::message("Нет конфигурации сервиса доступа") when a resource is
//   missing; a read or decoding error of "Control.json" unchanged; an error of
//   the endpoint router unchanged;
// - cancelledError() when the caller is cancelled (any Asio cancellation
//   type: cancel the awaiting coroutine through its cancellation slot, or race
//   it with awaitable operators); the running exchange stops at once.
//
// An AccessConfiguration answer must also carry the program's own catalog key
// ("catalog-public.key"), a device ID, and node catalogs that verify; one that
// does not counts as a failed attempt and never reaches the caller.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/net/trust_verifier.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/control_plane_sink.hpp"

namespace qm {
class ControlEndpointRouter;
class Runtime;
}  // namespace qm

namespace qm::AccessAPI {

inline constexpr std::string_view invalidConfigurationText = "Некорректная конфигурация доступа";

// What the routine needs from its program: the runtime its exchanges run and
// are timed on, the endpoint router, the support journal and the host of the
// built-in numeric entry point. Each program makes one at start (see
// makeStandard) and passes it down; tests make their own.
struct Environment {
    boost::asio::any_io_executor executor;
    TimerService* timers = nullptr;
    // The program's resource directory: "Control.json" and
    // "catalog-public.key" are read from it for every request.
    std::filesystem::path resources;
    std::shared_ptr<const Clock> clock;

    // The endpoint router: the order in which to try the candidates, and
    // forgetting an entry point that failed.
    std::function<boost::asio::awaitable<std::vector<Endpoint>>(std::vector<Endpoint>)> orderedEndpoints;
    std::function<void(const Url&)> forgetEndpoint;
    // One event of the support report (stage, node, transport, detail).
    std::function<void(std::string_view, std::string_view, std::string_view, std::string_view)> record;
    // The user's VPN-data consent; none: there is no consent.
    std::function<bool()> hasVPNDataConsent;
    // The roots that entry points without a pinned certificate must lead to.
    TrustAnchors anchors = TrustAnchors::machine();

    // Entry points on this host never get a body longer than 16,384 bytes.
    // Deployment data; empty means no entry point is left out.
    std::string numericEntryHost;
};

// A request environment shared by whoever sends requests; a request keeps
// the one it started with until it ends.
using Requests = std::shared_ptr<const Environment>;

// This program's control-plane client on `runtime`, made once by its main:
// the signed entry-point directory plugged into a new endpoint router, and
// the request environment on that router, recording into `sink` (the
// program's support report); routes, the directory cache and the consent are
// read from `defaults` (the program's user defaults), "Control.json" and the
// catalog key from `resources` (its resource directory); unpinned entry points
// are checked against `anchors` (the program's trust). The program keeps
// both and drops the environment (which holds the router) and the router
// before its runtime; the router's network watcher lives on the runtime.
struct Standard {
    std::shared_ptr<ControlEndpointRouter> router;
    Requests requests;
};
Standard makeStandard(Runtime& runtime, std::shared_ptr<ControlPlaneSink> sink, const DefaultsStore& defaults,
                      const std::filesystem::path& resources, std::string numericEntryHost = {},
                      TrustAnchors anchors = TrustAnchors::machine());

namespace detail {

// Reads a 200 answer: decodes (and checks) it, or throws, which makes the
// attempt a failed one.
using AnswerReader = std::function<void(const std::string& body, const Bytes& catalogKey, Date now)>;

boost::asio::awaitable<void> perform(Requests requests, std::string path, std::optional<std::string> token,
                                     std::optional<std::string> body, AnswerReader read);

// The checks of an AccessConfiguration answer: the program's catalog key, a
// device ID, and both catalogs verified at `now`.
void checkAnswer(const AccessConfiguration& configuration, const Bytes& catalogKey, Date now);
template <class T>
void checkAnswer(const T&, const Bytes&, Date) {}

template <class T>
struct AnswerDecoder {
    static T decode(const std::string& body) { return json::decodeText<T>(body, serviceCoder()); }
};
// An answer that may be JSON null.
template <class T>
struct AnswerDecoder<std::optional<T>> {
    static std::optional<T> decode(const std::string& body) {
        const auto parsed = json::parse(body);
        if (parsed.is_null()) return std::nullopt;
        return json::decode<T>(parsed, serviceCoder());
    }
};

}  // namespace detail

// Sends one request through `requests` (which must not be empty): GET
// without `body`, POST with it (its JSON text);
// `token`, when given, as the bearer token. `path` is relative to the entry
// point, without a leading "/", optionally followed by "?" and an already
// percent-encoded query; ids from the service go into it through
// pathSegment() (access_api_request_rules.hpp).
template <class Answer>
boost::asio::awaitable<Answer> request(Requests requests, std::string path,
                                       std::optional<std::string> token = std::nullopt,
                                       std::optional<std::string> body = std::nullopt) {
    std::optional<Answer> answer;
    detail::AnswerReader read = [&answer](const std::string& text, const Bytes& catalogKey, Date now) {
        Answer decoded = detail::AnswerDecoder<Answer>::decode(text);
        detail::checkAnswer(decoded, catalogKey, now);
        answer.emplace(std::move(decoded));
    };
    co_await detail::perform(std::move(requests), std::move(path), std::move(token), std::move(body), std::move(read));
    co_return std::move(*answer);
}

}  // namespace qm::AccessAPI
