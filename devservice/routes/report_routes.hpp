#pragma once

// What the apps report to the service: the support connection report (kept
// in the run folder's "reports" for the developer to read), the batches of
// opt-in connection diagnostics, and the home screen's presence report.

#include <cstdint>
#include <mutex>

#include "devservice/routes/route_group.hpp"

namespace qm::devservice {

class ReportRoutes final : public RouteGroup {
public:
    explicit ReportRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    FakeReply supportReport(const ReceivedRequest& request);
    FakeReply diagnosticsBatch(const ReceivedRequest& request);
    FakeReply presence(const ReceivedRequest& request);

    ServiceContext& context_;
    std::mutex mutex_;
    std::uint64_t reports_ = 0;
};

// The billing routes. Today only the plans, which every entry point must
// answer (the endpoint router probes them); the account, purchases, devices,
// the web link and bonuses go here as the billing screens need them.
// The billing plans, the device's billing account (its account's devices,
// a month of access and a sample of ordinary traffic) and the personal link
// to the web account page (WebRoutes serves the page).
class BillingRoutes final : public RouteGroup {
public:
    explicit BillingRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    FakeReply account(const ReceivedRequest& request);
    FakeReply webLink(const ReceivedRequest& request);

    ServiceContext& context_;
};

}  // namespace qm::devservice
