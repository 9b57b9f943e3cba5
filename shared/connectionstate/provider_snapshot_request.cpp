#include "shared/connectionstate/provider_snapshot_request.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/runtime/pending_completion.hpp"

namespace qm {

std::shared_ptr<ProviderSnapshotRequest> ProviderSnapshotRequest::start(boost::asio::any_io_executor mainExecutor,
                                                                        TimerService& timers,
                                                                        Continuation continuation) {
    std::shared_ptr<ProviderSnapshotRequest> request(new ProviderSnapshotRequest(std::move(continuation)));
    // The timeout holds the request strongly: whoever else drops it, the
    // waiter is still resumed. It runs on the continuous clock, so a machine
    // that slept meanwhile does not keep the waiter waiting past it.
    timers.scheduleContinuous(mainExecutor, timeoutSeconds, [request] {
        if (auto box = request->takeContinuation()) box(std::nullopt);
    });
    return request;
}

ProviderSnapshotRequest::Continuation ProviderSnapshotRequest::takeContinuation() {
    Continuation box = std::move(continuation_);
    continuation_ = nullptr;
    return box;
}

void ProviderSnapshotRequest::complete(const std::optional<Bytes>& answer) {
    Continuation box = takeContinuation();
    if (!box) return;
    std::optional<ConnectionSnapshot> snapshot;
    if (answer) {
        try {
            snapshot = json::decodeBytes<ConnectionSnapshot>(*answer);
        } catch (const Error&) {
            // An answer that does not decode counts as no answer.
        }
    }
    box(std::move(snapshot));
}

boost::asio::awaitable<std::optional<ConnectionSnapshot>> ProviderSnapshotRequest::ask(
    boost::asio::any_io_executor mainExecutor, TimerService& timers, Sender send) {
    using Signature = void(std::optional<ConnectionSnapshot>);
    auto begin = [mainExecutor, &timers, send = std::move(send)](std::shared_ptr<PendingCompletion<Signature>> waiter) {
        auto request = start(mainExecutor, timers, [waiter](std::optional<ConnectionSnapshot> snapshot) {
            waiter->complete(std::move(snapshot));
        });
        auto onAnswer = [mainExecutor, request](std::optional<Bytes> answer) {
            boost::asio::post(mainExecutor, [request, answer = std::move(answer)] { request->complete(answer); });
        };
        try {
            send(toBytes(connectionSnapshotMessage), std::move(onAnswer));
        } catch (const std::exception&) {
            // The send failed at once: the waiter gets none now, and the
            // later timeout finds the box used.
            if (auto box = request->takeContinuation()) {
                boost::asio::post(mainExecutor, [box = std::move(box)] { box(std::nullopt); });
            }
        }
    };
    co_return co_await initiatePending<Signature>(std::move(begin), boost::asio::use_awaitable);
}

}  // namespace qm
