#pragma once

// The browser service bridge: answers the browser extensions' questions about
// the site in the current tab (is it on the user's personal domain list or
// the service's common one, does the tunnel carry it, where do its addresses
// lie) and adds it to or takes it off the personal list. Served by the app's
// native-messaging host and by the browser handler `lanternfly`; both see the
// same actions, keys and texts. The personal list lives in the service and is
// read and changed through the control-plane request routine with the
// device's stored access; nothing is kept here.

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/json_codec.hpp"
#include "platform/net/site_resolver.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/connectionstate/browser_service_bridge.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class BrowserTunnelStatus;
class SiteInspection;

namespace BrowserServiceBridge {

// The service's answer about the service-domain rules.
struct Rules {
    std::vector<std::string> domains;
    std::int64_t limit = 0;
    std::optional<std::vector<std::string>> commonDomains;
    std::optional<bool> commonRulesKnown;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("domains", &Rules::domains), json::field("limit", &Rules::limit),
                          json::field("commonDomains", &Rules::commonDomains),
                          json::field("commonRulesKnown", &Rules::commonRulesKnown)};
    }
};

inline constexpr std::array<std::string_view, 5> allActions{"status", "rules", "add", "remove", "inspect"};
inline constexpr std::array<std::string_view, 2> readOnlyActions{"status", "rules"};
// The domain "rules" answers for: reserved for documentation (RFC 2606).
inline constexpr std::string_view placeholderDomain = "example.com";
inline constexpr std::string_view rulesPath = "v1/access/service-domains";

inline constexpr std::string_view unknownActionText = "Неизвестная команда";
inline constexpr std::string_view noAccessText = "Открой Квиллмир и войди в аккаунт";

// What the bridge runs on in one program: made once by its main from the
// program's services and kept for the program's life (the country tables
// loaded on first use stay with it). Calls may use it at once.
class Context {
public:
    struct Services {
        boost::asio::any_io_executor executor;
        TimerService* timers = nullptr;
        std::shared_ptr<const Clock> clock;
        // The tunnel daemon's socket (the app's way to the tunnel status).
        std::string daemonSocket;
        std::shared_ptr<SiteResolver> resolver;
        // Where the IP-country tables are looked for (BrowserGeoIP/).
        std::filesystem::path resourceDirectory;
        // The program's request environment, for the rules.
        AccessAPI::Requests requests;
        // The records the programs share: the device's access, and in the
        // browser handler the tunnel's browser state.
        SharedSecureStore sharedStore;
        // True in the browser handler (BrowserTunnelStatus::isBrowserHandler),
        // which reads the tunnel's state from `sharedStore`, not the daemon.
        bool inBrowserHandler = false;
    };

    explicit Context(Services services);
    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    const BrowserTunnelStatus& tunnel() const noexcept { return *tunnel_; }
    SiteInspection& inspection() const noexcept { return *inspection_; }
    const AccessAPI::Requests& requests() const noexcept { return services_.requests; }
    const SharedSecureStore& sharedStore() const noexcept { return services_.sharedStore; }

private:
    Services services_;
    std::unique_ptr<BrowserTunnelStatus> tunnel_;
    std::unique_ptr<SiteInspection> inspection_;
};

// One request of a browser extension (a JSON object) to its reply: the
// action's keys with "ok" true, or {"ok": false, "error": text}. Never throws.
// Checks the domain (normalizedDomain) before the action; "inspect" needs no
// stored access, every other action reads or changes the rules with it.
boost::asio::awaitable<json::Json> handle(const Context& context, json::Json request);

// The eleven-key reply for the rules (connection and route "unknown").
json::Json rulesReply(std::string_view domain, const Rules& rules);

// True when `domain` equals an entry or lies under one (a dot right before
// the entry's text); entries are compared as received.
bool covered(std::string_view domain, const std::vector<std::string>& entries);

json::Json errorReply(std::string_view text);

}  // namespace BrowserServiceBridge
}  // namespace qm
