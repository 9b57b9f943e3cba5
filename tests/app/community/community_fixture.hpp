#pragma once

// What the community data tests share: a runtime in virtual time, a fake
// control plane with two pinned listeners (127.0.0.1 and 127.0.0.2), a photo
// cache in a temporary folder, and the client's services with scripted
// credentials and a router that keeps the given order and notes what it was
// told to forget.

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "app/community/model/pim_api.hpp"
#include "app/community/model/pim_image_cache.hpp"
#include "platform/runtime/runtime.hpp"
#include "platform/runtime/virtual_time.hpp"
#include "shared/controlplane/access_api.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "tests/support/coroutine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace qm::test {

inline constexpr std::int64_t communityNowUnix = 1'780'000'000;

// The router's side of the requests: calls and forgotten entry points.
struct RouterLog {
    std::mutex mutex;
    std::vector<std::string> forgotten;
    std::size_t orderings = 0;
    // When set, the router fails with this error.
    std::optional<Error> failure;

    std::vector<std::string> forgottenNow() {
        std::lock_guard lock(mutex);
        return forgotten;
    }
};

inline boost::asio::awaitable<std::vector<AccessAPI::Endpoint>> orderAsGiven(std::shared_ptr<RouterLog> log,
                                                                            std::vector<AccessAPI::Endpoint> list) {
    std::optional<Error> failure;
    {
        std::lock_guard lock(log->mutex);
        ++log->orderings;
        failure = log->failure;
    }
    if (failure) throw *failure;
    co_return list;
}

class CommunityFixture {
public:
    CommunityFixture()
        : a(plane.listen("127.0.0.1", ServerIdentity::selfSigned({"127.0.0.1"}))),
          b(plane.listen("127.0.0.2", ServerIdentity::selfSigned({"127.0.0.2"}))) {
        cache = PimImageCache::create({runtime.executor(), home.path() / "cache" / "QuillmerePhotoCache-v1", time});
        endpoints = {pinned(a), pinned(b)};
        auto services = std::make_shared<PimServices>();
        services->executor = runtime.executor();
        services->timers = &runtime.timers();
        services->orderedEndpoints = [log = router](std::vector<AccessAPI::Endpoint> list) {
            return orderAsGiven(log, std::move(list));
        };
        services->forgetRoutes = [log = router](const Url& url) {
            std::lock_guard lock(log->mutex);
            log->forgotten.push_back(url.text());
        };
        services->credentials = [this] { return PimCredentials{endpoints, token}; };
        services->imageCache = cache;
        services->makeUUID = [] { return std::string("E621E1F8-C36C-495A-93FC-0C247A3E6E5F"); };
        this->services = services;
    }
    ~CommunityFixture() { runtime.stop(); }

    static AccessAPI::Endpoint pinned(const FakeControlPlane::Listener& listener) {
        return AccessAPI::Endpoint{*Url::parse(listener.url()), listener.identity().leafDer};
    }

    PimAPI api() const { return PimAPI(services); }
    // The same client, with other services.
    PimAPI apiWith(const std::function<void(PimServices&)>& change) const {
        auto changed = std::make_shared<PimServices>(*services);
        change(*changed);
        return PimAPI(changed);
    }

    template <class T>
    T run(boost::asio::awaitable<T> work) {
        return runCoroutine(runtime.executor(), std::move(work));
    }
    // The error a coroutine failed with (a failed test when it succeeded).
    template <class T>
    Error failureOf(boost::asio::awaitable<T> work) {
        auto future = spawnFuture(runtime.executor(), std::move(work));
        try {
            awaitFuture(future, std::chrono::seconds(30));
        } catch (const Error& error) {
            return error;
        }
        ADD_FAILURE() << "succeeded";
        return Error("none", 0, "");
    }

    std::size_t arrivals(const FakeControlPlane::Listener& listener) const {
        std::size_t count = 0;
        for (const auto& r : plane.requests()) count += r.listener == listener.authority();
        return count;
    }

    TempDir home;
    FakeControlPlane plane;
    FakeControlPlane::Listener& a;
    FakeControlPlane::Listener& b;
    std::shared_ptr<VirtualTime> time = std::make_shared<VirtualTime>(Date::fromUnix(communityNowUnix));
    Runtime runtime{2, time};
    std::shared_ptr<RouterLog> router = std::make_shared<RouterLog>();
    std::shared_ptr<PimImageCache> cache;
    std::vector<AccessAPI::Endpoint> endpoints;
    std::string token = "device-token";
    std::shared_ptr<const PimServices> services;
};

}  // namespace qm::test
