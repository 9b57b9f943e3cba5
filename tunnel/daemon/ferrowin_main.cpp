// ferrowin: the tunnel daemon. It hosts one tunnel at a time for the users of
// this machine and serves the app over a Unix socket; it runs as root under
// systemd (packaging/ferrowin.service).
//
// `ferrowin --remove-leftovers` only removes what tunnels left in the kernel
// (the policy rules and the routes of the private table) and exits: removing
// the package runs it once the service has stopped.

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/core/error.hpp"
#include "platform/netconfig/netlink_settings_applier.hpp"
#include "platform/netconfig/resolved_link_dns.hpp"
#include "tunnel/daemon/ferrowin_program.hpp"

int main(int argc, char* argv[]) {
    if (argc == 2 && std::strcmp(argv[1], "--remove-leftovers") == 0) {
        try {
            qm::NetlinkSettingsApplier::removeLeftovers({});
            return 0;
        } catch (const qm::Error& error) {
            std::fprintf(stderr, "ferrowin: cannot remove the tunnel's leftovers: %s\n", error.text().c_str());
            return 1;
        }
    }
    if (argc > 1) {
        std::fprintf(stderr, "usage: ferrowin [--remove-leftovers]\n");
        return 2;
    }
    // Link DNS through systemd-resolved.
    qm::FerrowinProgram program{std::make_shared<qm::ResolvedLinkDns>()};
    return program.run();
}
