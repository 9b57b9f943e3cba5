#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/connectionstate/connection_snapshot.hpp"

namespace qm {

// One ask for a connection snapshot: holds the waiter's one-shot answer box
// and resumes it exactly once, with the first of the tunnel's answer and a
// 2-second timeout. Everything about it runs on one executor (the app's main
// thread); that is what makes the single use safe without a lock.
class ProviderSnapshotRequest : public std::enable_shared_from_this<ProviderSnapshotRequest> {
public:
    // The answer box: resumes the waiter with a snapshot or none.
    using Continuation = std::function<void(std::optional<ConnectionSnapshot>)>;
    // Sends `message` to the tunnel. `onAnswer` gets the answer's bytes (none
    // when the tunnel answered without data) on any thread, or is never called;
    // a send that fails at once throws.
    using Sender =
        std::function<void(const Bytes& message, std::function<void(std::optional<Bytes>)> onAnswer)>;

    static constexpr double timeoutSeconds = 2;

    // Stores the box and starts the timeout, which keeps the request alive
    // until it has run. Call on `mainExecutor`.
    static std::shared_ptr<ProviderSnapshotRequest> start(boost::asio::any_io_executor mainExecutor,
                                                          TimerService& timers, Continuation continuation);

    // The tunnel's answer: resumes the waiter with the decoded snapshot, or
    // with none when there are no bytes or they do not decode. Does nothing
    // once the box is used. Call on the main executor.
    void complete(const std::optional<Bytes>& answer);

    // Takes the box out, leaving the request used (for a send that fails at
    // once: its caller resumes the waiter itself). Empty when already used.
    Continuation takeContinuation();

    // The whole ask as the app makes it: sends "connection-snapshot" with
    // `send` and waits at most 2 seconds. Runs on, and resumes on, the main
    // executor; never throws.
    static boost::asio::awaitable<std::optional<ConnectionSnapshot>> ask(boost::asio::any_io_executor mainExecutor,
                                                                         TimerService& timers, Sender send);

private:
    explicit ProviderSnapshotRequest(Continuation continuation) : continuation_(std::move(continuation)) {}
    Continuation continuation_;
};

}  // namespace qm
