/*
 * Builds the catch-all routes, whose set mark makes them compare unequal to unmarked ones.
 */
#include "platform/netconfig/tunnel_network_settings.hpp"

namespace qm {

IPv4Route IPv4Route::defaultRoute() { return IPv4Route{"0.0.0.0", "0.0.0.0", true}; }

IPv6Route IPv6Route::defaultRoute() { return IPv6Route{"::", 0, true}; }

}  // namespace qm
