#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/net/site_resolver.hpp"

namespace qm {

// A resolver whose answers a test writes down per host: a list of numeric
// addresses (answered at once, on the caller's thread), a failure code, or a
// lookup that never ends. Unknown hosts fail with EAI_NONAME.
class ScriptedSiteResolver final : public SiteResolver {
public:
    void answer(const std::string& host, std::vector<std::string> addresses);
    void fail(const std::string& host, int status);
    void hang(const std::string& host);

    void resolve(std::string host, Completion done) override;

    std::vector<std::string> lookups() const;
    // Completes every hung lookup with an empty success (the late answer).
    void releaseHung();

private:
    struct Script {
        enum class Kind { answer, fail, hang } kind = Kind::answer;
        std::vector<std::string> addresses;
        int status = 0;
    };
    mutable std::mutex mutex_;
    std::map<std::string, Script> scripts_;
    std::vector<std::string> lookups_;
    std::vector<Completion> hung_;
};

}  // namespace qm
