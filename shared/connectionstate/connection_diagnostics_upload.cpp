#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "platform/crypto/uuid.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/connectionstate/connection_diagnostics.hpp"
#include "shared/controlplane/access_api_request.hpp"

namespace qm {

// The running upload: the strand its coroutine runs on and the signal that
// cancels it (emitted on that strand only).
struct ConnectionDiagnostics::UploadRequest {
    boost::asio::any_io_executor strand;
    boost::asio::cancellation_signal signal;

    explicit UploadRequest(boost::asio::any_io_executor executor) : strand(std::move(executor)) {}
};

namespace {

using SentCounts = std::map<std::string, std::int64_t>;

// Sends one batch and tells whether the service took it. Every failure
// (rejection, unavailable service, unconfirmed answer, cancellation, an answer
// that does not decode) counts as not sent.
boost::asio::awaitable<bool> sendBatch(AccessAPI::Requests requests, std::string token, std::string body) {
    if (!requests) co_return false;
    try {
        const auto reply = co_await AccessAPI::request<ConnectionDiagnostics::Reply>(
            std::move(requests), std::string(ConnectionDiagnostics::batchPath), std::move(token), std::move(body));
        co_return reply.ok;
    } catch (const std::exception&) {
        co_return false;
    }
}

}  // namespace

void ConnectionDiagnostics::updateToken(std::string token) {
    queue_.post([weak = weak_from_this(), token = std::move(token)]() mutable {
        auto self = weak.lock();
        if (!self) return;
        self->token_ = std::move(token);
        if (isOn(self->loadConsent())) {
            // A running timer keeps its schedule; a new token does not move it.
            if (self->timer_) return;
            self->timer_ = self->queue_.repeating(
                timerInterval, timerInterval,
                [weak] {
                    if (auto service = weak.lock()) service->timerFired();
                },
                timerLeeway);
        } else if (self->timer_) {
            self->timer_->cancel();
            self->timer_.reset();
        }
    });
}

void ConnectionDiagnostics::timerFired() {
    // Only the app samples itself on the timer; the tunnel takes its own
    // samples with its own reasons.
    if (program_.role == ProcessRole::app) {
        sampleResources("app", "", "", "", "", {}, false);
    }
    uploadIfDue();
}

void ConnectionDiagnostics::uploadIfDue() {
    const auto consent = loadConsent();
    if (!isOn(consent)) {
        cancelUpload();
        deletePendingFile();
        return;
    }
    const auto pending = loadPending(consent->id);
    if (uploading_ || token_.empty() || pending.events.empty() || now() - pending.lastSent < uploadInterval) return;
    auto batch = prepareBatch(pending.events, consent->id);
    if (!batch) return;  // lastSent stays: tried again at the next tick

    uploading_ = true;
    auto request = std::make_shared<UploadRequest>(boost::asio::make_strand(runtime_.io()));
    request_ = request;
    auto completion = [weak = weak_from_this(), consent = *consent, sent = std::move(batch->sent)](
                          std::exception_ptr, bool ok) mutable {
        auto self = weak.lock();
        if (!self) return;
        self->queue_.post([weak, consent = std::move(consent), sent = std::move(sent), ok] {
            if (auto service = weak.lock()) service->finishUpload(consent, ok, sent);
        });
    };
    boost::asio::co_spawn(request->strand, sendBatch(requests_, token_, std::move(batch->json)),
                          boost::asio::bind_cancellation_slot(request->signal.slot(), std::move(completion)));
}

void ConnectionDiagnostics::finishUpload(const Consent& consent, bool ok, const SentCounts& sent) {
    uploading_ = false;
    request_.reset();
    const auto current = loadConsent();
    // Consent turned off or renewed while the batch was out: the file belongs
    // to another period (or is gone), so it is left alone.
    if (!isOn(current) || current->id != consent.id) return;
    auto pending = loadPending(consent.id);
    pending.lastSent = now();
    if (ok) {
        std::vector<Event> kept;
        kept.reserve(pending.events.size());
        for (auto& event : pending.events) {
            const auto it = sent.find(event.id);
            if (it == sent.end()) {
                kept.push_back(std::move(event));
            } else if (event.count > it->second) {
                // Merged again while the batch was out: the remainder stays
                // as a new event.
                event.count -= it->second;
                try {
                    event.id = randomUUIDString();
                } catch (const Error&) {
                    // Without randomness the remainder keeps its id; the
                    // service then sees that id once more.
                }
                kept.push_back(std::move(event));
            }
        }
        pending.events = std::move(kept);
    }
    writePending(std::move(pending));
}

void ConnectionDiagnostics::cancelUpload() {
    if (!request_) return;
    // The service keeps its reference; the upload's completion clears it.
    boost::asio::post(request_->strand, [request = request_] {
        request->signal.emit(boost::asio::cancellation_type::all);
    });
}

}  // namespace qm
