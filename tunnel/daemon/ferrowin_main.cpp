// ferrowin: the tunnel daemon. It hosts one tunnel at a time for the users of
// this machine and serves the app over a Unix socket; it runs as root under
// systemd (packaging/ferrowin.service).

#include <memory>

#include "platform/netconfig/resolved_link_dns.hpp"
#include "tunnel/daemon/ferrowin_program.hpp"

int main() {
    // Link DNS through systemd-resolved.
    qm::FerrowinProgram program{std::make_shared<qm::ResolvedLinkDns>()};
    return program.run();
}
