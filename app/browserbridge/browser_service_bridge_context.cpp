/*
 * Turns one extension request into one JSON reply. handle wraps answer and makes its exceptions
 * into error replies; answer settles the domain and action, then either passes the site to the
 * inspection or calls the control plane with the stored access. The rules that come back fill a
 * base reply, over which the tunnel's status is laid. Context owns the two helpers and the
 * services they were built from.
 */
#include "app/browserbridge/browser_service_bridge_context.hpp"

#include <algorithm>
#include <utility>

#include "app/browserbridge/browser_tunnel_status.hpp"
#include "app/browserbridge/site_inspection.hpp"
#include "platform/core/osta_error.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete in the
// ramp of some Asio coroutines and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm::BrowserServiceBridge {
namespace {

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view value) {
    return std::find(table.begin(), table.end(), value) != table.end();
}

}  // namespace

// services_ is declared first in the class and so is ready when the two helpers are built from it.
// timers must not be null, as it is dereferenced here.
Context::Context(Services services)
    : services_(std::move(services)),
      tunnel_(std::make_unique<BrowserTunnelStatus>(services_.executor, *services_.timers, services_.clock,
                                                    services_.daemonSocket, services_.sharedStore,
                                                    services_.inBrowserHandler)),
      inspection_(std::make_unique<SiteInspection>(services_.executor, *services_.timers, services_.resolver,
                                                   services_.resourceDirectory)) {}

// Defined here because the header only forward-declares the two helper classes, and unique_ptr
// needs the complete types to delete them.
Context::~Context() = default;

bool covered(std::string_view domain, const std::vector<std::string>& entries) {
    for (const auto& entry : entries) {
        if (domain == entry) return true;
        // The dot check keeps to whole labels: for the entry "example.com", "a.example.com" has a
        // dot at index 1 and is covered, while "myexample.com" has "y" there and is not.
        if (domain.size() > entry.size() && domain.ends_with(entry) &&
            domain[domain.size() - entry.size() - 1] == '.') {
            return true;
        }
    }
    return false;
}

json::Json rulesReply(std::string_view domain, const Rules& rules) {
    // An answer without common domains is treated as an empty list, so the reply still has the
    // key.
    const auto common = rules.commonDomains.value_or(std::vector<std::string>{});
    json::Json reply = json::Json::object();
    reply["ok"] = true;
    reply["domain"] = domain;
    reply["domains"] = rules.domains;
    reply["limit"] = rules.limit;
    reply["commonDomains"] = common;
    reply["commonRulesKnown"] = rules.commonRulesKnown.value_or(false);
    reply["coveredByCommonRule"] = covered(domain, common);
    // Saved means an exact entry, while the personal rule below also counts parents: with
    // "example.com" listed, "a.example.com" is covered but not saved.
    reply["saved"] = std::find(rules.domains.begin(), rules.domains.end(), domain) != rules.domains.end();
    reply["coveredByPersonalRule"] = covered(domain, rules.domains);
    // Starting values, which answer may replace with the tunnel's status.
    reply["connection"] = "unknown";
    reply["route"] = "unknown";
    return reply;
}

boost::asio::awaitable<json::Json> answer(const Context& context, json::Json request);

json::Json errorReply(std::string_view text) {
    json::Json reply = json::Json::object();
    reply["ok"] = false;
    reply["error"] = text;
    return reply;
}

boost::asio::awaitable<json::Json> handle(const Context& context, json::Json request) {
    // Every failure is the extension's answer, with the failure's own text.
    try {
        // Awaited inside the try, so that what answer throws is caught here; returning its
        // awaitable unawaited would let failures past the handlers.
        co_return co_await answer(context, std::move(request));
    } catch (const Error& error) {
        co_return errorReply(error.text());
    } catch (const std::exception& error) {
        co_return errorReply(error.what());
    }
}

boost::asio::awaitable<json::Json> answer(const Context& context, json::Json request) {
    // Anything but an object is treated as an empty one, so both keys count as missing.
    if (!request.is_object()) request = json::Json::object();
    const auto action = request.find("action");
    const bool isRules = action != request.end() && action->is_string() && *action == "rules";

    // The domain is checked before the action.
    std::string domain;
    if (isRules) {
        domain = std::string(placeholderDomain);
    } else {
        const auto given = request.find("domain");
        // A missing domain is passed as a null pointer, leaving the decision to normalizedDomain.
        domain = normalizedDomain(given != request.end() ? &*given : nullptr);
    }
    // The type is tested before get_ref, which throws for a value that is not a string.
    if (action == request.end() || !action->is_string() ||
        !contains(allActions, action->get_ref<const std::string&>())) {
        co_return errorReply(unknownActionText);
    }
    const std::string name = action->get<std::string>();

    if (name == "inspect") co_return co_await context.inspection().inspect(domain);

    const auto access = context.sharedStore().load<DeviceAccess>(SharedSecureStore::Account::active);
    if (!access) co_return errorReply(noAccessText);

    std::optional<std::string> body;
    // Only "add" and "remove" get here with a change to send; "status" and "rules" leave the body
    // unset.
    if (!contains(readOnlyActions, name)) {
        json::Json change = json::Json::object();
        change["domain"] = domain;
        change["action"] = name;
        body = json::encodeText(change);
    }
    // A change and a plain read both decode to Rules, so the reply after "add" or "remove" is
    // built from the answer to that very request.
    const auto rules = co_await AccessAPI::request<Rules>(context.requests(), std::string(rulesPath), access->token,
                                                          std::move(body));
    json::Json reply = rulesReply(domain, rules);

    // The "rules" action has only the placeholder domain, so no tunnel status is asked for it.
    if (name != "rules") {
        if (auto status = co_await context.tunnel().tunnelStatus(domain)) {
            // Status keys overwrite those of the same name; when there is no status, connection
            // and route stay "unknown".
            for (auto entry = status->begin(); entry != status->end(); ++entry) reply[entry.key()] = entry.value();
        }
    }
    co_return reply;
}

}  // namespace qm::BrowserServiceBridge
