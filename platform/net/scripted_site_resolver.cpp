/*
 * Answers lookups from a table of per-host scripts instead of the DNS. Setting a script replaces
 * the host's earlier one, and a lookup works on a copy taken under the mutex. Completions run
 * after the mutex is released, so one may call back into the resolver.
 */
#include "platform/net/scripted_site_resolver.hpp"

#include <netdb.h>

#include <utility>

namespace qm {

void ScriptedSiteResolver::answer(const std::string& host, std::vector<std::string> addresses) {
    std::lock_guard lock(mutex_);
    scripts_[host] = Script{Script::Kind::answer, std::move(addresses), 0};
}

void ScriptedSiteResolver::fail(const std::string& host, int status) {
    std::lock_guard lock(mutex_);
    scripts_[host] = Script{Script::Kind::fail, {}, status};
}

void ScriptedSiteResolver::hang(const std::string& host) {
    std::lock_guard lock(mutex_);
    scripts_[host] = Script{Script::Kind::hang, {}, 0};
}

void ScriptedSiteResolver::resolve(std::string host, Completion done) {
    Script script{Script::Kind::fail, {}, EAI_NONAME};
    {
        std::lock_guard lock(mutex_);
        lookups_.push_back(host);
        if (auto found = scripts_.find(host); found != scripts_.end()) script = found->second;
        // The completion is parked under the same lock that read the script, so a later
        // releaseHung() finds it.
        if (script.kind == Script::Kind::hang) {
            hung_.push_back(std::move(done));
            return;
        }
    }
    SiteResolution resolution;
    resolution.status = script.kind == Script::Kind::fail ? script.status : 0;
    for (const auto& text : script.addresses) {
        // Text that does not parse is skipped, so a script of only such entries gives status 0
        // with no addresses.
        if (auto address = SocketAddress::fromNumeric(text)) resolution.addresses.push_back(*address);
    }
    done(std::move(resolution));
}

std::vector<std::string> ScriptedSiteResolver::lookups() const {
    std::lock_guard lock(mutex_);
    return lookups_;
}

void ScriptedSiteResolver::releaseHung() {
    std::vector<Completion> hung;
    {
        // Swapping empties the list first, so each completion is released once.
        std::lock_guard lock(mutex_);
        hung.swap(hung_);
    }
    for (auto& done : hung) done(SiteResolution{});
}

}  // namespace qm
