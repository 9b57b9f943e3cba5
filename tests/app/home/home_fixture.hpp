#pragma once

// What the home screen's tests share: the connection model's fixture (the
// fake control plane, the real daemon with scripted providers, virtual time)
// with the app's objects made over it as the app makes them, the consent
// given and an access stored; the service answers the presence report, the
// daily free status and the e-mail sign-in (FakeEmailSignIn).

#include <memory>
#include <mutex>
#include <optional>
#include <string>

// The peers' Asio headers come before Qt's "emit" macro.
#include "tests/app/connection/connection_fixture.hpp"

#include "app/home/pim_home_presenter.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/recording_push_delegate.hpp"
#include "app/shell/recording_url_opener.hpp"
#include "devservice/peers/route_guard.hpp"
#include "tests/app/support/virtual_time_pump.hpp"

namespace qm::test {

inline constexpr const char* presencePath = "/v1/access/cats/support/connection";

// The service's e-mail sign-in: one code, "314159", for every challenge; a
// challenge expires `lifetime` seconds after it was made (by the fixture's
// virtual clock); "delivery" as the test sets it.
class FakeEmailSignIn {
public:
    static constexpr const char* code = "314159";
    static constexpr const char* wrongCodeText = "Неверный код";
    static constexpr const char* expiredText = "Код истёк. Запроси новый.";

    FakeEmailSignIn(FakeControlPlane& plane, std::shared_ptr<VirtualTime> time, Json configuration)
        : time_(std::move(time)), configuration_(std::move(configuration)) {
        plane.route("/v1/auth/email/request", guard_.wrap([this](const ReceivedRequest&) { return challenge(); }));
        plane.route("/v1/auth/email/login",
                    guard_.wrap([this](const ReceivedRequest& request) { return login(request); }));
    }
    ~FakeEmailSignIn() { guard_.close(); }

    void setDelivery(std::optional<std::string> delivery) {
        std::lock_guard lock(mutex_);
        delivery_ = std::move(delivery);
    }

    static constexpr double lifetime = 300;
    static constexpr int retryAfter = 60;

private:
    FakeReply challenge() {
        std::lock_guard lock(mutex_);
        ++made_;
        const double now = time_->now().sinceReferenceDate;
        Json answer = {{"id", "ch-" + std::to_string(made_)},
                       {"expiresAt", iso8601::formatWholeSeconds(Date{now + lifetime})},
                       {"retryAfter", retryAfter}};
        if (delivery_) answer["delivery"] = *delivery_;
        expiresAt_ = now + lifetime;
        return FakeReply::json(answer.dump());
    }
    FakeReply login(const ReceivedRequest& request) {
        std::lock_guard lock(mutex_);
        const Json body = Json::parse(request.body);
        if (body.value("challenge", "") != "ch-" + std::to_string(made_)) {
            return FakeReply::json(Json{{"error", expiredText}}.dump(), 400);
        }
        if (time_->now().sinceReferenceDate >= expiresAt_) {
            return FakeReply::json(Json{{"error", expiredText}}.dump(), 400);
        }
        if (body.value("code", "") != code) return FakeReply::json(Json{{"error", wrongCodeText}}.dump(), 400);
        return FakeReply::json(configuration_.dump());
    }

    RouteGuard guard_;
    std::mutex mutex_;
    std::shared_ptr<VirtualTime> time_;
    Json configuration_;
    std::optional<std::string> delivery_;
    int made_ = 0;
    double expiresAt_ = 0;
};

class HomeFixture : public ConnectionFixture {
public:
    HomeFixture() {
        consent();
        storeAccess(serviceConfiguration());
        answerConfiguration(serviceConfiguration());
        plane.route(presencePath, FakeReply::json(R"({"ok":true})"));
        plane.route("/v1/access/full-tunnel", FakeReply::json(serviceConfiguration().dump()));
        plane.route("/v1/access/daily-free", FakeReply::json(dailyFree(true).dump()));
        plane.route("/v1/daily-free", FakeReply::json(dailyFree(true).dump()));
        // The app's objects replace the model fixture's own.
        model.reset();
        makeApp();
    }
    ~HomeFixture() {
        presenter.reset();
        app.reset();
        // Work the objects left queued on the Qt thread ends while the
        // services it holds on to are still there.
        until([] { return false; }, 100);
    }

    static Json dailyFree(bool enabled) {
        return {{"enabled", enabled},          {"registrationRequired", false}, {"eligible", true},
                {"secondsRemaining", 1200},    {"bytesRemaining", 5000},        {"dailyMinutes", 30},
                {"dailyBytes", 100000},        {"resetsAt", "2026-05-29T00:00:00Z"}};
    }

    // The app's objects over the fixture's services and daemon (again, as a
    // relaunch makes them); with `desktopPush` the app makes its own push
    // delegate over the recording notifier instead of the recording one.
    void makeApp(bool desktopPush = false) {
        presenter.reset();
        app.reset();
        AppContext::Backends backends;
        backends.tunnels = std::make_shared<TunnelManagerClient>(runtime.executor(), ferrowin->socketPath().string());
        backends.activator = activator;
        backends.location = DirectSystemExtension::Location{{}, {}, true};
        backends.notifier = notifier = std::make_shared<RecordingUserNotifier>();
        if (!desktopPush) backends.push = std::make_shared<RecordingPushDelegate>();
        backends.requests = requests;
        backends.urlOpener = opener = std::make_shared<RecordingUrlOpener>();
        app = std::make_unique<AppContext>(*services, mainActor.get_executor(), std::move(backends));
    }
    VPNModel& vpn() { return *app->model(); }

    // A home screen's presenter over the app's objects (its presence report
    // starts at once).
    PimHomePresenter& makePresenter() {
        presenter = std::make_unique<PimHomePresenter>();
        presenter->setApp(app.get());
        return *presenter;
    }

    // The presence reports the service has received, as JSON bodies.
    std::vector<Json> reports() const {
        std::vector<Json> bodies;
        for (const auto& request : plane.requests(presencePath)) bodies.push_back(Json::parse(request.body));
        return bodies;
    }
    std::size_t dailyFreeQuestions() const {
        return plane.requests("/v1/access/daily-free").size() + plane.requests("/v1/daily-free").size();
    }

    // Starts the model up and connects it.
    void connectAndWait() {
        run(vpn().loadSavedState());
        vpn().connect("user_connect");
        ASSERT_TRUE(until([&] { return vpn().connected() && !vpn().startTask(); })) << vpn().errorValue().toStdString();
    }

    void advance(double seconds) { ASSERT_TRUE(advanceProcessing(*time, seconds)); }
    // Lets queued Qt work (deferred steps, finished requests) run.
    void settle() { until([] { return false; }, 50); }

    std::unique_ptr<AppContext> app;
    std::unique_ptr<PimHomePresenter> presenter;
    // What the app's screens opened in the browser.
    std::shared_ptr<RecordingUrlOpener> opener;
};

}  // namespace qm::test
