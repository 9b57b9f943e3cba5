/*
 * Runs blocking lookups on detached worker threads that are started on demand. A call to resolve()
 * queues its lookup and starts a worker only while fewer than the limit exist; a worker drains the
 * queue and then ends. The queue and both counters live in a shared pool guarded by one mutex,
 * which is released around lookups and completions.
 */
#include "platform/net/system_site_resolver.hpp"

#include <arpa/inet.h>
#include <netdb.h>

#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

namespace qm {
namespace {
SiteResolution busyResolution() {
    SiteResolution busy;
    busy.status = EAI_AGAIN;
    return busy;
}
}  // namespace

// The lookups held and the threads that run them, shared with those threads.
struct SystemSiteResolver::Pool : std::enable_shared_from_this<Pool> {
    Pool(Limits limits, Lookup lookup) : limits(limits), lookup(std::move(lookup)) {}

    struct Waiting {
        std::string host;
        Completion done;
    };

    const Limits limits;
    const Lookup lookup;
    std::mutex mutex;
    std::deque<Waiting> waiting;
    // Counts queued and running lookups together; a lookup gives its place back only after its
    // completion has returned and been destroyed.
    std::size_t held = 0;
    std::size_t threads = 0;

    // Runs waiting lookups until none is left, then ends its thread.
    void work() {
        std::unique_lock lock(mutex);
        while (!waiting.empty()) {
            Waiting next = std::move(waiting.front());
            waiting.pop_front();
            // Unlocked so that other workers and resolve() can go on while this lookup blocks, and
            // so that the completion may call resolve() itself.
            lock.unlock();
            SiteResolution resolution = lookup(next.host);
            next.done(std::move(resolution));
            // The completion goes before the place is given back, so a
            // caller's captures never outlive the count that bounds them.
            next.done = nullptr;
            lock.lock();
            --held;
        }
        // Still under the lock that saw the queue empty: a lookup queued afterwards finds the
        // lower count and starts a new worker, so none is stranded.
        --threads;
    }
};

SystemSiteResolver::SystemSiteResolver() : SystemSiteResolver(Limits{}) {}

SystemSiteResolver::SystemSiteResolver(Limits limits, Lookup lookup)
    : pool_(std::make_shared<Pool>(limits, lookup ? std::move(lookup) : Lookup(&SystemSiteResolver::systemLookup))) {}

void SystemSiteResolver::resolve(std::string host, Completion done) {
    bool refused = false;
    bool startThread = false;
    {
        std::lock_guard lock(pool_->mutex);
        if (pool_->held >= pool_->limits.lookups) {
            refused = true;
        } else {
            ++pool_->held;
            pool_->waiting.push_back({std::move(host), std::move(done)});
            // With the default limits, a fifth lookup while four workers exist starts no thread
            // and waits for one of them to loop. The count rises before the thread exists, so
            // concurrent callers cannot exceed the limit.
            if (pool_->threads < pool_->limits.threads) {
                ++pool_->threads;
                startThread = true;
            }
        }
    }
    if (refused) {
        done(busyResolution());
        return;
    }
    if (!startThread) return;
    try {
        // The captured pointer keeps the pool alive after the resolver is gone.
        std::thread([pool = pool_] { pool->work(); }).detach();
    } catch (const std::system_error&) {
        // No thread to be had: with none running, what waits is refused.
        std::deque<Pool::Waiting> dropped;
        {
            std::lock_guard lock(pool_->mutex);
            // Takes back the count made for the thread that failed to start. If other workers
            // remain, they will reach the queued lookups, so nothing is dropped.
            if (--pool_->threads == 0) {
                dropped.swap(pool_->waiting);
                pool_->held -= dropped.size();
            }
        }
        for (auto& lookup : dropped) lookup.done(busyResolution());
    }
}

SiteResolution SystemSiteResolver::systemLookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = 0;
    hints.ai_flags = 0;
    addrinfo* list = nullptr;
    SiteResolution resolution;
    resolution.status = getaddrinfo(host.c_str(), "443", &hints, &list);
    if (resolution.status == 0) {
        for (const addrinfo* entry = list; entry; entry = entry->ai_next) {
            // An entry longer than the storage would overrun the copy below.
            if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
            SocketAddress address;
            std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
            address.length = entry->ai_addrlen;
            resolution.addresses.push_back(address);
        }
        freeaddrinfo(list);
    }
    return resolution;
}

}  // namespace qm
