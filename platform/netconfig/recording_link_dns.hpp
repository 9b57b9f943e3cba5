#pragma once

// A resolver stand-in for machines without systemd-resolved (CI, tests): it
// keeps what each link was given, so DNS is checked by what was asked.

#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/core/error.hpp"
#include "platform/netconfig/link_dns.hpp"

namespace qm {

class RecordingLinkDns final : public LinkDns {
public:
    struct Call {
        enum class Kind { set, revert } kind;
        int interfaceIndex;
        LinkDnsSettings settings;  // empty for a revert
    };

    void set(int interfaceIndex, const LinkDnsSettings& settings) override;
    void revert(int interfaceIndex) override;

    std::vector<Call> calls() const;
    // What the link holds now; none when nothing is set.
    std::optional<LinkDnsSettings> current(int interfaceIndex) const;
    // The next call throws `error` instead of recording.
    void failNext(Error error);

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
    std::map<int, LinkDnsSettings> links_;
    std::optional<Error> failure_;
};

}  // namespace qm
