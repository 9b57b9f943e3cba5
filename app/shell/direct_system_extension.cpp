/*
 * Asks an activator to bring up the system extension and lets a coroutine wait for the outcome.
 * The waiter is kept as a single callback in a shared state, and the activator's answer, a
 * cancellation and the destructor each take it out of there before calling it, so only the first
 * of them resumes the coroutine. Callbacks hold the state weakly and do nothing once it is gone. A
 * completed activation is remembered, and later calls return at once.
 */
#include "app/shell/direct_system_extension.hpp"

#include <system_error>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/core/error.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {

DirectSystemExtension::Location DirectSystemExtension::currentLocation() {
    Location location;
    std::error_code ignored;
    // On failure the path is left empty, which isInstalled treats as not installed unless this is
    // a development build.
    location.executable = std::filesystem::read_symlink("/proc/self/exe", ignored);
    // Both come from the build's configuration (app/CMakeLists.txt).
    location.installPrefix = QUILLMERE_INSTALL_PREFIX;
    location.developmentBuild = QUILLMERE_DEVELOPMENT_BUILD != 0;
    return location;
}

// Compares whole path components, not characters. With the prefix /opt/app, /opt/app/bin/run
// matches, while /opt/app2/run fails at the third component, although its text begins the same
// way. Relative paths are refused, and dots are resolved first by text alone, without touching the
// disk.
bool DirectSystemExtension::isInstalled(const Location& location) {
    if (location.developmentBuild) return true;
    if (location.executable.empty() || location.installPrefix.empty()) return false;
    if (!location.executable.is_absolute() || !location.installPrefix.is_absolute()) return false;
    const auto executable = location.executable.lexically_normal();
    const auto prefix = location.installPrefix.lexically_normal();
    auto e = executable.begin();
    for (auto p = prefix.begin(); p != prefix.end(); ++p) {
        // A trailing separator of the prefix is an empty last component.
        if (p->empty()) continue;
        if (e == executable.end() || *e != *p) return false;
        ++e;
    }
    // The executable itself must lie below the prefix, not be it.
    return e != executable.end();
}

DirectSystemExtension::DirectSystemExtension(std::shared_ptr<ExtensionActivator> activator, Location location)
    : activator_(std::move(activator)), location_(std::move(location)) {}

DirectSystemExtension::~DirectSystemExtension() {
    // A waiter still suspended here is ended rather than left hanging.
    if (auto resume = std::move(state_->pending)) {
        // A moved-from std::function has no guaranteed content, so it is emptied explicitly;
        // activate reads this field to tell whether someone is waiting.
        state_->pending = nullptr;
        resume(std::make_exception_ptr(cancelledError()));
    }
}

// Stores the waiter before calling the activator, so an answer given during the call already finds
// it.
void DirectSystemExtension::submit(std::function<void(std::exception_ptr)> resume) {
    state_->pending = std::move(resume);
    std::weak_ptr<State> weak = state_;
    ExtensionActivator::Callbacks callbacks;
    callbacks.needsUserApproval = [weak] {
        auto state = weak.lock();
        if (state && state->progress) state->progress(std::string(approvalHintText));
    };
    callbacks.finished = [weak](ExtensionActivator::Result result) {
        auto state = weak.lock();
        if (!state) return;
        // Recorded even when nobody waits any more: an activation that completes after its waiter
        // was cancelled still lets the next activate return at once.
        state->ready = result == ExtensionActivator::Result::completed;
        auto resume = std::move(state->pending);
        state->pending = nullptr;
        // Dropped together with the waiter, so a late approval notice no longer reaches the
        // caller's progress function.
        state->progress = nullptr;
        if (!resume) return;
        if (result == ExtensionActivator::Result::completed) {
            resume(nullptr);
        } else {
            resume(std::make_exception_ptr(OstaError::message(std::string(rebootText))));
        }
    };
    callbacks.failed = [weak](std::string description) {
        auto state = weak.lock();
        if (!state) return;
        auto resume = std::move(state->pending);
        state->pending = nullptr;
        state->progress = nullptr;
        if (resume) resume(std::make_exception_ptr(OstaError::message(std::string(failurePrefix) + description)));
    };
    activator_->submit(std::string(extensionIdentifier), std::move(callbacks));
}

// The checks go from the lasting answer to the passing one: already active, wrong place, another
// caller waiting. Only one waiter fits into the state, so a second call throws instead of
// replacing the first.
boost::asio::awaitable<void> DirectSystemExtension::activate(Progress progress) {
    if (state_->ready) co_return;
    if (!isInstalled(location_)) throw OstaError::message(std::string(wrongLocationText));
    if (state_->pending) throw OstaError::message(std::string(alreadyWaitingText));
    state_->progress = std::move(progress);
    const auto cancellation = co_await boost::asio::this_coro::cancellation_state;
    // A cancellation that came before this point would not reach the slot handler set below, so it
    // is tested here and no request goes out.
    if (cancellation.cancelled() != boost::asio::cancellation_type::none) throw cancelledError();

    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    auto initiation = [this](auto handler) {
        using Handler = decltype(handler);
        // The completion handler can only be moved, while std::function needs a copyable callable;
        // the shared pointer makes the lambda copyable.
        auto shared = std::make_shared<std::optional<Handler>>(std::move(handler));
        auto executor = boost::asio::get_associated_executor(**shared);
        auto slot = boost::asio::get_associated_cancellation_slot(**shared);
        // Resumes the waiter on its executor, once.
        auto resume = [shared, executor](std::exception_ptr outcome) {
            // An empty optional means that the handler has been used.
            if (!*shared) return;
            auto slot = boost::asio::get_associated_cancellation_slot(**shared);
            // Cleared while the handler is still here, as the slot is obtained from it; a later
            // cancellation then finds nothing to call.
            if (slot.is_connected()) slot.clear();
            // Posted rather than called, so the coroutine never continues inside the activator's
            // callback or the destructor.
            boost::asio::post(executor, [handler = std::move(**shared), outcome]() mutable {
                std::move(handler)(outcome);
            });
            // Moving the handler out leaves the optional engaged, so it has to be reset for the
            // test above to work.
            shared->reset();
        };
        if (slot.is_connected()) {
            std::weak_ptr<State> weak = state_;
            slot.assign([weak, executor](boost::asio::cancellation_type) {
                // Cancellation hops to the main executor before touching the state.
                boost::asio::post(executor, [weak] {
                    auto state = weak.lock();
                    if (!state) return;
                    // If the activator answered before this posted step ran, pending is already
                    // empty and the cancellation has no effect.
                    auto pending = std::move(state->pending);
                    state->pending = nullptr;
                    state->progress = nullptr;
                    if (pending) pending(std::make_exception_ptr(cancelledError()));
                });
            });
        }
        // Comes last, so the cancellation handler is in place before the activator can answer.
        submit(std::move(resume));
    };
    // The awaitable rethrows the outcome when it holds an error.
    co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::exception_ptr)>(
        std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace qm
