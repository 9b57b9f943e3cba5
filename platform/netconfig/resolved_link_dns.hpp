#pragma once

// Link DNS through systemd-resolved on the system bus
// (org.freedesktop.resolve1.Manager: SetLinkDNS, SetLinkDomains,
// SetLinkDefaultRoute, RevertLink). One bus connection per call: the calls
// are rare (each settings apply and release) and this keeps the object free
// of thread affinity.

#include "platform/netconfig/link_dns.hpp"

namespace qm {

class ResolvedLinkDns final : public LinkDns {
public:
    void set(int interfaceIndex, const LinkDnsSettings& settings) override;
    void revert(int interfaceIndex) override;
};

}  // namespace qm
