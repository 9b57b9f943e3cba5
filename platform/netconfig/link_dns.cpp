/*
 * Turns the tunnel's DNS settings into the form a link takes, keeping servers and match domains in
 * order and failing as a whole on the first server that does not parse.
 */
#include "platform/netconfig/link_dns.hpp"

#include <algorithm>
#include <cerrno>

#include "platform/core/error.hpp"
#include "platform/netconfig/routing_plan.hpp"

namespace qm {

LinkDnsSettings LinkDnsSettings::from(const DNSSettings& settings) {
    LinkDnsSettings link;
    for (const auto& server : settings.servers) {
        if (!parseAddress(server)) {
            throw Error(std::string(netconfigErrorDomain), EINVAL,
                        "Invalid network settings: DNS server \"" + server + "\"");
        }
        link.servers.push_back(server);
    }
    link.routingOnly = settings.matchDomainsNoSearch;
    if (settings.matchDomains) {
        for (const auto& domain : *settings.matchDomains) {
            if (domain.empty() || domain == ".") {
                link.defaultRoute = true;
                // The root is listed once: {"", "corp", "."} gives {".", "corp"}. Other repeated
                // domains are kept.
                if (std::find(link.domains.begin(), link.domains.end(), ".") == link.domains.end()) {
                    link.domains.push_back(".");
                }
            } else {
                link.domains.push_back(domain);
            }
        }
    }
    return link;
}

}  // namespace qm
