// liblanternfly.so: the browser handler as a plug-in. On load it builds its
// own services as the program "com.quillmere.Safari" (so the bridge rates the
// stored tunnel state instead of asking the tunnel) and then answers each
// request of its host through SafariWebExtensionHandler.

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "app/browserbridge/browser_service_bridge_context.hpp"
#include "app/browserbridge/browser_tunnel_status.hpp"
#include "platform/core/error.hpp"
#include "platform/net/system_site_resolver.hpp"
#include "platform/tunnelhost/tunnel_host_protocol.hpp"
#include "safari/lanternfly.h"
#include "safari/safari_web_extension_handler.hpp"
#include "platform/store/secret_service_keyring.hpp"
#include "shared/connectionstate/core_services.hpp"

namespace qm {
namespace {

constexpr const char* programIdentifier = "com.quillmere.Safari";

// Everything the plug-in runs on, made once by lanternfly_load and kept for
// the life of the process (the host ends with _exit, as a lookup thread may
// still block).
struct Plugin {
    std::unique_ptr<CoreServices> services;
    std::unique_ptr<BrowserServiceBridge::Context> bridge;
    std::unique_ptr<SafariWebExtensionHandler> handler;
};

Plugin* plugin = nullptr;
std::once_flag loadOnce;

void build() {
    CoreServices::Options options;
    options.identity = ProcessIdentity::standard(ProcessRole::browserHandler);
    options.identity.infoKeys[std::string(BrowserTunnelStatus::identifierKey)] = programIdentifier;
    options.keyring = std::make_shared<SecretServiceKeyring>();
    auto made = std::make_unique<Plugin>();
    made->services = std::make_unique<CoreServices>(std::move(options));

    BrowserServiceBridge::Context::Services services;
    services.executor = made->services->runtime().executor();
    services.timers = &made->services->runtime().timers();
    services.clock = made->services->sharedClock();
    services.daemonSocket = tunnelhost::socketPath();
    services.resolver = std::make_shared<SystemSiteResolver>();
    services.resourceDirectory = made->services->identity().resourceDirectory;
    services.requests = made->services->requests();
    services.sharedStore = made->services->sharedStore();
    services.inBrowserHandler = BrowserTunnelStatus::isBrowserHandler(made->services->identity());
    made->bridge = std::make_unique<BrowserServiceBridge::Context>(std::move(services));
    made->handler =
        std::make_unique<SafariWebExtensionHandler>(*made->bridge, made->services->runtime().executor());
    plugin = made.release();
}

// A host's request behind the handler's context.
class HostRequest final : public ExtensionContext {
public:
    HostRequest(lanternfly_request* request, lanternfly_complete_fn complete, json::Json items)
        : request_(request), complete_(complete), items_(std::move(items)) {}

    const json::Json& inputItems() const override { return items_; }

    void completeRequest(std::optional<json::Json> items) override {
        if (!complete_) return;  // completed already
        auto complete = std::exchange(complete_, nullptr);
        if (!items) {
            complete(request_, nullptr, 0);
            return;
        }
        const std::string text = json::encodeText(*items);
        complete(request_, text.c_str(), text.size());
    }

private:
    lanternfly_request* request_;
    lanternfly_complete_fn complete_;
    json::Json items_;
};

}  // namespace
}  // namespace qm

extern "C" __attribute__((visibility("default"))) int lanternfly_load(int interface_version) {
    if (interface_version != LANTERNFLY_INTERFACE_VERSION) return 1;
    try {
        std::call_once(qm::loadOnce, qm::build);
    } catch (const std::exception&) {
        return 2;
    }
    return qm::plugin ? 0 : 2;
}

extern "C" __attribute__((visibility("default"))) void lanternfly_begin_request(lanternfly_request* request,
                                                                                const char* input_items_json,
                                                                                size_t length,
                                                                                lanternfly_complete_fn complete) {
    if (!complete) return;
    if (!qm::plugin || !input_items_json) {
        complete(request, nullptr, 0);
        return;
    }
    qm::json::Json items;
    try {
        items = qm::json::parse(std::string_view(input_items_json, length));
    } catch (const qm::Error&) {
        // Items that are not JSON are no items the handler can use.
        items = nullptr;
    }
    qm::plugin->handler->beginRequest(std::make_shared<qm::HostRequest>(request, complete, std::move(items)));
}
