// ferrowin-in-namespace: the tunnel daemon with the real provider, as a
// program of its own for end-to-end tests that run it inside a network
// namespace they made. It differs from `ferrowin` in two places: the link DNS
// is a recording stand-in, because the machine's resolver outside the
// namespace must never hear of the namespace's devices, and it does not
// follow the machine's sleep. State directory and socket come from
// FERROWIN_STATE_DIR and FERROWIN_SOCKET as for `ferrowin`; SIGTERM stops it
// in order.

#include <memory>

#include "platform/netconfig/recording_link_dns.hpp"
#include "tunnel/daemon/ferrowin_program.hpp"

int main() {
    qm::FerrowinProgram program{std::make_shared<qm::RecordingLinkDns>(), false};
    return program.run();
}
