#pragma once

// What the community model and photo view tests share: the community data
// fixture (a runtime in virtual time, a fake control plane with two pinned
// listeners, the photo cache, the client's services) with the fake community
// service on it, the Qt thread's executor, a user defaults file of the test's
// own, and the community model over all of it. Coroutines run on the Qt
// thread while its event loop turns.

#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <QAbstractItemModelTester>

#include <boost/asio/co_spawn.hpp>

#include "app/community/views/pim_community_model.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/store/defaults_store.hpp"
#include "tests/app/community/community_fixture.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "devservice/peers/fake_community.hpp"

namespace qm::test {

// A coroutine started on the Qt thread; done() once it has ended.
template <class T>
class QtRun {
public:
    QtRun(QtExecutionContext& context, boost::asio::awaitable<T> work) : state_(std::make_shared<State>()) {
        boost::asio::co_spawn(context.get_executor(), std::move(work),
                              [state = state_](std::exception_ptr failure, auto... value) {
                                  state->failure = failure;
                                  if constexpr (sizeof...(value) == 1) state->value.emplace(std::move(value)...);
                                  state->done = true;
                              });
    }

    bool done() const { return state_->done; }
    // Turns the event loop until the coroutine ends (at most 20 s) and
    // returns its result, or rethrows what it threw.
    T get() {
        if (!processUntil([&] { return state_->done; }, 20000)) throw std::runtime_error("coroutine did not finish");
        if (state_->failure) std::rethrow_exception(state_->failure);
        if constexpr (!std::is_void_v<T>) return std::move(*state_->value);
    }
    std::exception_ptr failure() {
        processUntil([&] { return state_->done; }, 20000);
        return state_->failure;
    }

private:
    struct Empty {};
    struct State {
        bool done = false;
        std::exception_ptr failure;
        std::optional<std::conditional_t<std::is_void_v<T>, Empty, T>> value;
    };
    std::shared_ptr<State> state_;
};

class CommunityModelFixture : public CommunityFixture {
public:
    CommunityModelFixture()
        : community(plane),
          defaults(home.path() / "defaults.json"),
          model(api(), defaults, mainActor.get_executor()),
          postsTester(model.posts(), QAbstractItemModelTester::FailureReportingMode::Fatal),
          blockedTester(model.blocked(), QAbstractItemModelTester::FailureReportingMode::Fatal) {}

    template <class T>
    QtRun<T> start(boost::asio::awaitable<T> work) {
        return QtRun<T>(mainActor, std::move(work));
    }
    template <class T>
    T await(boost::asio::awaitable<T> work) {
        return start(std::move(work)).get();
    }

    std::vector<std::string> shownIDs() {
        std::vector<std::string> ids;
        for (const auto& post : model.posts()->items()) ids.push_back(post.id);
        return ids;
    }
    // The feed requests the service has had, each as its query text.
    std::vector<std::string> feedQueries() const {
        std::vector<std::string> queries;
        for (const auto& request : plane.requests(std::string(FakeCommunity::base) + "posts")) {
            if (request.method != "GET") continue;
            const auto mark = request.target.find('?');
            queries.push_back(mark == std::string::npos ? "" : request.target.substr(mark + 1));
        }
        return queries;
    }
    std::size_t requestsTo(const std::string& path) const {
        return plane.requests(std::string(FakeCommunity::base) + path).size();
    }

    QtExecutionContext mainActor;
    FakeCommunity community;
    DefaultsStore defaults;
    PimCommunityModel model;
    // Every list change is checked for consistency as it happens.
    QAbstractItemModelTester postsTester;
    QAbstractItemModelTester blockedTester;
};

// Posts "p1" ... "p<count>" by the default author.
inline std::vector<FakePost> numberedPosts(int count, int from = 1) {
    std::vector<FakePost> posts;
    for (int i = from; i < from + count; ++i) {
        FakePost post;
        post.id = "p" + std::to_string(i);
        post.name = "Котик " + post.id;
        posts.push_back(post);
    }
    return posts;
}

}  // namespace qm::test
