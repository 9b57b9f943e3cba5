#pragma once

// quillmere-dev-service: the service side of Quillmere on one machine, for
// development. This part serves on loopback, as the user who runs it:
//   - the control plane over HTTPS: 127.0.0.1 (pinned in "Control.json") and
//     127.0.0.2 (named by the signed entry-point directory, trusted through
//     the run's certificate authority);
//   - the community and support routes under "v1/access/cats/" on both;
//   - the self-updater's feed on 127.0.0.1, signed with a key made at start,
//     offering a development build just above the running one.
// The nodes run in the network part (network/node_network.hpp), as root, in
// network namespaces of their own.
//
// The routes live in devservice/routes/, one class per area (see
// routes/route_group.hpp for how to add one); the keys, the node plan, the
// accounts and the community's store are made here at start-up.
//
// The run folder (0700, made by the service or empty when given) holds what
// the app and the network part need, and what the developer reads:
//   resources/           "Control.json", "catalog-public.key" (and the build's other resources, linked)
//   trust-anchors.pem    the run's certificate authority
//   app.env              the app's environment: the development overrides (the update feed
//                        and its key among them) and its places
//   nodes.json           the node plan with the nodes' keys (0600), for the network part
//   service.json         written last: the service is ready (entry points, sign-in code)
//   reports/             support connection reports the app uploaded
//   logs/                service.log, network.log, ferrowin.log, app.log (as scripts/run writes them)
//   home/                the app's places (QUILLMERE_HOME)
//   ferrowin.sock        the daemon's socket, while it runs

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "devservice/accounts.hpp"
#include "devservice/community/community_store.hpp"
#include "devservice/node_plan.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/peers/fake_update_feed.hpp"
#include "devservice/routes/route_group.hpp"
#include "devservice/service_keys.hpp"

namespace qm::devservice {

class DevService {
public:
    struct Options {
        std::filesystem::path runFolder;
        Accounts::Settings accounts;
        // Where the build keeps the app's resources ("share/quillmere"); its
        // entries are linked into the run folder's resources. Empty: none.
        std::filesystem::path buildResources;
        // Where log lines go (one line each, without the line feed).
        std::function<void(const std::string&)> log;
        // The service's idea of now; none: the machine's clock.
        std::function<Date()> now;
    };

    // Makes the keys and the nodes, seeds the community, opens the listeners
    // and writes the run folder (service.json last). Throws an Error when the
    // run folder cannot be made or written, or a listener cannot open.
    explicit DevService(Options options);
    // Closes the listeners (the run folder stays).
    ~DevService();
    DevService(const DevService&) = delete;
    DevService& operator=(const DevService&) = delete;

    // "https://127.0.0.1:<port>/" and "https://127.0.0.2:<port>/".
    std::string pinnedEntryPoint() const;
    std::string directoryEntryPoint() const;
    const NodePlan& nodes() const noexcept { return nodes_; }
    const Accounts::Settings& signIn() const noexcept { return accounts_.settings(); }

    // The run folder's files.
    static std::filesystem::path appEnvironmentFile(const std::filesystem::path& runFolder);
    static std::filesystem::path nodePlanFile(const std::filesystem::path& runFolder);
    static std::filesystem::path readyFile(const std::filesystem::path& runFolder);
    static std::filesystem::path daemonSocket(const std::filesystem::path& runFolder);

private:
    void publishUpdate();
    void writeRunFolder();

    Options options_;
    ServiceKeys keys_;
    NodePlan nodes_;
    Accounts accounts_;
    CommunityStore community_;
    std::unique_ptr<ServiceContext> context_;
    std::vector<std::unique_ptr<RouteGroup>> groups_;
    std::unique_ptr<test::FakeUpdateFeed> updates_;
    // Last, so that it stops (and no handler runs) before anything above goes.
    std::unique_ptr<test::FakeControlPlane> plane_;
    test::FakeControlPlane::Listener* pinned_ = nullptr;
    test::FakeControlPlane::Listener* directory_ = nullptr;
};

}  // namespace qm::devservice
