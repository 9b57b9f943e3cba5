#pragma once

// The one-shot box of one state exchange with the running tunnel: the
// provider's reply or none, whichever comes first of the reply, a failed send
// and a 2-second timeout.

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/runtime/timer_service.hpp"

namespace qm {

// Everything about a box runs on the main executor; that makes the single
// use safe without a lock. A reply after the timeout (or a second finish)
// finds the box used and is dropped.
class DirectSyncRequest : public std::enable_shared_from_this<DirectSyncRequest> {
public:
    using Continuation = std::function<void(std::optional<Bytes>)>;
    // Sends the message; `onReply` gets the reply (none: no data) on any
    // thread, or is never called. A send that fails at once throws.
    using Sender = std::function<void(std::function<void(std::optional<Bytes>)> onReply)>;

    static constexpr double timeoutSeconds = 2;

    // Keeps the box and starts the timeout on the continuous clock. Call on
    // `mainExecutor`.
    static std::shared_ptr<DirectSyncRequest> start(boost::asio::any_io_executor mainExecutor, TimerService& timers,
                                                    Continuation continuation);

    // Resumes the waiter with `reply` and ends the timeout; later calls do
    // nothing. Call on the main executor.
    void finish(std::optional<Bytes> reply);

    // One whole exchange: sends with `send` and resumes on the main executor
    // with the reply or none. Never throws; a send failure is none at once.
    static boost::asio::awaitable<std::optional<Bytes>> exchange(boost::asio::any_io_executor mainExecutor,
                                                                 TimerService& timers, Sender send);

private:
    explicit DirectSyncRequest(Continuation continuation) : continuation_(std::move(continuation)) {}

    Continuation continuation_;
    Cancelable timeout_;
};

}  // namespace qm
