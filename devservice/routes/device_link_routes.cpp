/*
 * Runs the device-link tickets and answers a sample bonuses page. start stores a ticket with the
 * asking device's token and creation time, and poll works out the ticket's state from its age, so
 * approval needs no timer or background work. An approved ticket is removed and its token signed
 * in to the reviewer's account, while cancel removes a ticket earlier. The ticket map and its
 * counter are shared by these handlers under one mutex. Both the link ticket and the bonus
 * invitation are drawn by the same QR function.
 */
#include "devservice/routes/device_link_routes.hpp"

#include <QBuffer>
#include <QByteArray>
#include <QImage>

#include <qrencode.h>

#include "devservice/routes/access_routes.hpp"

namespace qm::devservice {
namespace {

// The app's device keys: 43 characters of Base64url.
bool isDeviceKey(const std::string& token) { return token.size() == 43 && base64::decodeURL(token).has_value(); }

const char* const unknownTicketText = "QR-код не найден. Обнови его.";
const char* const expiredTicketText = "QR-код истёк. Обнови его.";

}  // namespace

// Version 0 lets libqrencode pick the smallest symbol that holds the text, and the last argument
// keeps upper and lower case apart. The result is empty when the text cannot be encoded. A
// 21-module symbol becomes a 29 by 29 pixel picture: 21 plus a margin of 4 on both sides.
Bytes qrCodePNG(const std::string& text) {
    QRcode* code = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
    if (!code) return {};
    constexpr int margin = 4;
    const int size = code->width + 2 * margin;
    QImage picture(size, size, QImage::Format_Mono);
    // In a one-bit QImage index 1 is white and index 0 black by default, so the picture starts
    // white, margin included, and the loop sets just the dark modules.
    picture.fill(1);
    for (int y = 0; y < code->width; ++y) {
        for (int x = 0; x < code->width; ++x) {
            // The lowest bit of each module says whether it is dark.
            if (code->data[y * code->width + x] & 1) picture.setPixel(x + margin, y + margin, 0);
        }
    }
    // The module data belongs to the QRcode, so it can be released only after the drawing loop has
    // read it.
    QRcode_free(code);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
}

void DeviceLinkRoutes::install(test::FakeControlPlane& plane) {
    plane.route("/v1/auth/device-link/start", [this](const ReceivedRequest& r) { return start(r); });
    plane.route("/v1/auth/device-link/poll", [this](const ReceivedRequest& r) { return poll(r); });
    plane.route("/v1/auth/device-link/cancel", [this](const ReceivedRequest& r) { return cancel(r); });
    plane.route("/v1/customer/bonuses", [this](const ReceivedRequest& r) { return bonuses(r); });
}

FakeReply DeviceLinkRoutes::start(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto token = stringMember(*body, "token");
    // 43 unpadded Base64url characters carry 32 bytes. The check comes before any state changes,
    // so a malformed key leaves no ticket behind.
    if (!token || !isDeviceKey(*token)) return reply::failure(400, "Некорректный ключ устройства");
    const Date now = context_.now();
    std::string id;
    {
        // The counter and the map change under one lock, so two starts cannot share an id. Logging
        // and drawing the QR code wait until it is released.
        std::lock_guard lock(mutex_);
        id = "link-" + std::to_string(++made_);
        tickets_[id] = Ticket{*token, now};
    }
    context_.log("device-link ticket " + id + " made; the phone approves it in a few seconds");
    return reply::json({{"ticket", id},
                        {"qrPNG", base64::encode(qrCodePNG("quillmere-link:" + id))},
                        {"expiresAt", iso8601::formatWholeSeconds(Date::fromUnix(now.unixSeconds() + ticketLifetime))}});
}

FakeReply DeviceLinkRoutes::poll(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto id = stringMember(*body, "ticket");
    const auto token = stringMember(*body, "token");
    if (!id || !token) return reply::badRequest();
    const Date now = context_.now();
    {
        std::lock_guard lock(mutex_);
        const auto found = tickets_.find(*id);
        // A ticket held by another token gets the same 404 as an unknown id, so the answer does
        // not tell the two apart.
        if (found == tickets_.end() || found->second.token != *token) return reply::failure(404, unknownTicketText);
        // With a ticket made at second 100, a poll at 103 finds age 3 and waits, one at 106 finds
        // age 6 and is approved, and one at 400 finds age 300 and gets 410.
        const double age = now.unixSeconds() - found->second.madeAt.unixSeconds();
        if (age >= ticketLifetime) return reply::failure(410, expiredTicketText);
        if (age < approvalDelay) return reply::json({{"status", "waiting"}});
        // Erasing under the lock lets one poll alone collect the approval; a repeat with the same
        // id gets the 404 above. The sign-in then runs without holding the mutex.
        tickets_.erase(found);
    }
    const Device device = context_.accounts.signInReview(*token);
    context_.log(device.deviceID + " linked to the reviewer's account by its QR code");
    // The approval carries the access configuration itself, with the status added to it, so the
    // device needs no second request to get it.
    json::Json answer = accessConfiguration(context_, device);
    answer["status"] = "approved";
    return reply::json(answer);
}

FakeReply DeviceLinkRoutes::cancel(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto id = stringMember(*body, "ticket");
    const auto token = stringMember(*body, "token");
    std::lock_guard lock(mutex_);
    // A missing id is treated like one that was not found. Once the body parses, the answer is ok
    // whether or not a ticket was removed, so cancelling twice does no harm.
    const auto found = id ? tickets_.find(*id) : tickets_.end();
    if (found != tickets_.end() && token && found->second.token == *token) tickets_.erase(found);
    return reply::json({{"ok", true}});
}

FakeReply DeviceLinkRoutes::bonuses(const ReceivedRequest& request) {
    if (request.method != "GET") return reply::wrongMethod();
    const auto token = bearerToken(request);
    const auto account = token ? context_.accounts.accountOf(*token) : std::nullopt;
    if (!account) return reply::unknownDevice();
    const std::string invitation = "https://quillmere.example/invite/" + account->id;
    // Only the invitation and its QR code depend on the account. The amounts are fixed and in
    // kopecks: 125,000 is 1,250 rubles and 29,900 is 299 rubles.
    return reply::json({{"availableKopecks", 125'000},
                        {"pendingKopecks", 29'900},
                        {"invited", 4},
                        {"url", invitation},
                        {"qrSrc", "data:image/png;base64," + base64::encode(qrCodePNG(invitation))},
                        {"settings",
                         {{"enabled", true}, {"giftDays", 7}, {"firstPaymentBonus", 100}, {"firstPaymentMinimumRubles", 299}}}});
}

}  // namespace qm::devservice
