#pragma once

// The control plane's access routes: the signed entry-point directory, guest
// registration, the configuration refresh, the full-tunnel switch, the daily
// free package, sign-out and account deletion; and the e-mail, review and
// Apple sign-in routes (SignInRoutes), which answer with the same
// configuration.

#include "devservice/routes/route_group.hpp"

namespace qm::devservice {

// The access configuration the service grants `device` now (service form:
// ISO 8601 dates, Base64 bytes): a month of access, a fresh catalog of every
// planned node signed with the run's catalog key, the daily free package.
json::Json accessConfiguration(const ServiceContext& context, const Device& device);

class AccessRoutes final : public RouteGroup {
public:
    explicit AccessRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    FakeReply directory() const;
    FakeReply guest(const ReceivedRequest& request);
    FakeReply configuration(const ReceivedRequest& request);
    FakeReply fullTunnel(const ReceivedRequest& request);
    FakeReply dailyFreeStatus(const ReceivedRequest& request, bool signedIn);
    FakeReply startDailyFree(const ReceivedRequest& request);
    FakeReply logout(const ReceivedRequest& request);
    FakeReply deleteAccount(const ReceivedRequest& request);

    ServiceContext& context_;
};

class SignInRoutes final : public RouteGroup {
public:
    explicit SignInRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    FakeReply requestCode(const ReceivedRequest& request);
    FakeReply emailLogin(const ReceivedRequest& request);
    FakeReply reviewLogin(const ReceivedRequest& request);
    FakeReply appleChallenge(const ReceivedRequest& request);

    ServiceContext& context_;
};

}  // namespace qm::devservice
