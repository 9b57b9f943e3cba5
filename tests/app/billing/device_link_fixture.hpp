#pragma once

// The service's device-link tickets on the fake control plane: a start makes
// a ticket ("t-1", "t-2", ...) with a QR picture and an end `lifetime`
// seconds after the virtual clock's now; a poll answers "waiting" until the
// test approves the ticket (with a configuration it gives), or with the next
// scripted reply when there is one; a cancel acknowledges.

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <QBuffer>
#include <QImage>

#include "devservice/peers/route_guard.hpp"
#include "tests/app/billing/billing_fixture.hpp"

namespace qm::test {

// A small PNG picture (a QR code's stand-in: black and white squares).
inline Bytes qrFixturePNG() {
    QImage image(21, 21, QImage::Format_Mono);
    image.fill(1);
    for (int y = 0; y < 21; ++y) {
        for (int x = 0; x < 21; ++x) {
            if ((x < 7 && y < 7) || ((x * 7 + y * 3) % 5 == 0)) image.setPixel(x, y, 0);
        }
    }
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(bytes.begin(), bytes.end());
}

class FakeDeviceLink {
public:
    static constexpr const char* startPath = "/v1/auth/device-link/start";
    static constexpr const char* pollPath = "/v1/auth/device-link/poll";
    static constexpr const char* cancelPath = "/v1/auth/device-link/cancel";

    FakeDeviceLink(FakeControlPlane& plane, std::shared_ptr<VirtualTime> time) : time_(std::move(time)) {
        plane.route(startPath, guard_.wrap([this](const ReceivedRequest&) { return start(); }));
        plane.route(pollPath, guard_.wrap([this](const ReceivedRequest& request) { return poll(request); }));
        plane.route(cancelPath, FakeReply::json(R"({"ok":true})"));
    }
    ~FakeDeviceLink() { guard_.close(); }

    // Seconds from a start to its ticket's end (negative: already past).
    void setLifetime(double seconds) {
        std::lock_guard lock(mutex_);
        lifetime_ = seconds;
    }
    void setPicture(Bytes png) {
        std::lock_guard lock(mutex_);
        png_ = std::move(png);
    }
    // The next polls get these replies, in order, whatever the ticket's state.
    void scriptPoll(FakeReply reply) {
        std::lock_guard lock(mutex_);
        scripted_.push_back(std::move(reply));
    }
    // From now on every poll answers with this body (the approval).
    void approve(Json answer) {
        std::lock_guard lock(mutex_);
        approval_ = std::move(answer);
    }

private:
    FakeReply start() {
        std::lock_guard lock(mutex_);
        ++made_;
        const double end = time_->now().sinceReferenceDate + lifetime_;
        const Json answer = {{"ticket", "t-" + std::to_string(made_)},
                             {"qrPNG", base64::encode(png_)},
                             {"expiresAt", iso8601::formatWholeSeconds(Date{end})}};
        return FakeReply::json(answer.dump());
    }
    FakeReply poll(const ReceivedRequest&) {
        std::lock_guard lock(mutex_);
        if (!scripted_.empty()) {
            FakeReply reply = std::move(scripted_.front());
            scripted_.pop_front();
            return reply;
        }
        if (approval_) return FakeReply::json(approval_->dump());
        return FakeReply::json(R"({"status":"waiting"})");
    }

    RouteGuard guard_;
    std::mutex mutex_;
    std::shared_ptr<VirtualTime> time_;
    double lifetime_ = 300;
    Bytes png_ = qrFixturePNG();
    std::deque<FakeReply> scripted_;
    std::optional<Json> approval_;
    int made_ = 0;
};

}  // namespace qm::test
