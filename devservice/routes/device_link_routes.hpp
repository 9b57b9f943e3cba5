#pragma once

// The device link and the referral bonuses.
//
// A new device asks for a link ticket and shows its QR code (drawn here);
// the service plays the phone that scans it: a few seconds after the start
// it approves the ticket, and the device joins the reviewer's account. A
// ticket lasts five minutes. The bonuses are a sample account's: its
// balance, the programme's terms and an invitation with its QR code.

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "devservice/routes/route_group.hpp"
#include "platform/core/bytes.hpp"

namespace qm::devservice {

// A QR code of `text` as a PNG picture, one pixel a module, with the
// standard four-module margin.
Bytes qrCodePNG(const std::string& text);

class DeviceLinkRoutes final : public RouteGroup {
public:
    static constexpr double ticketLifetime = 300;
    // The phone approves a ticket this long after it was made.
    static constexpr double approvalDelay = 6;

    explicit DeviceLinkRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    struct Ticket {
        std::string token;
        Date madeAt;
    };

    FakeReply start(const ReceivedRequest& request);
    FakeReply poll(const ReceivedRequest& request);
    FakeReply cancel(const ReceivedRequest& request);
    FakeReply bonuses(const ReceivedRequest& request);

    ServiceContext& context_;
    std::mutex mutex_;
    std::map<std::string, Ticket> tickets_;
    int made_ = 0;
};

}  // namespace qm::devservice
