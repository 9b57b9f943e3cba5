#include "app/shell/direct_sync_request.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

std::shared_ptr<DirectSyncRequest> DirectSyncRequest::start(boost::asio::any_io_executor mainExecutor,
                                                            TimerService& timers, Continuation continuation) {
    std::shared_ptr<DirectSyncRequest> request(new DirectSyncRequest(std::move(continuation)));
    // The timer holds the box until it has run or been cancelled: a reply
    // handler that the tunnel side drops unanswered must not leave the waiter
    // suspended for good.
    request->timeout_ = timers.scheduleContinuous(mainExecutor, timeoutSeconds,
                                                  [request] { request->finish(std::nullopt); });
    return request;
}

void DirectSyncRequest::finish(std::optional<Bytes> reply) {
    if (!continuation_) return;
    Continuation box = std::move(continuation_);
    continuation_ = nullptr;
    timeout_.cancel();
    timeout_ = Cancelable();
    box(std::move(reply));
}

boost::asio::awaitable<std::optional<Bytes>> DirectSyncRequest::exchange(boost::asio::any_io_executor mainExecutor,
                                                                         TimerService& timers, Sender send) {
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    auto initiation = [mainExecutor, &timers, send = std::move(send)](auto handler) {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto request = start(mainExecutor, timers, [shared, mainExecutor](std::optional<Bytes> reply) {
            // Resumed from a posted step, never inside the sender's call.
            boost::asio::post(mainExecutor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
        auto onReply = [mainExecutor, request](std::optional<Bytes> reply) {
            boost::asio::post(mainExecutor, [request, reply = std::move(reply)]() mutable { request->finish(std::move(reply)); });
        };
        try {
            send(std::move(onReply));
        } catch (const std::exception&) {
            // The send failed at once: no answer this time.
            request->finish(std::nullopt);
        }
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(std::optional<Bytes>)>(
        std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace qm
