/*
 * Answers the access and sign-in requests of the development control plane. A handler checks what
 * its route needs, such as method, body and token, then reads or changes the shared accounts in
 * the context. Handlers that register, sign in or change a device mostly answer with
 * accessConfiguration, built afresh from the device as it then stands. The installed handlers
 * capture their route group by pointer, so the group must live as long as the plane may call them.
 */
#include "devservice/routes/access_routes.hpp"

#include <cmath>

#include "devservice/peers/entry_directory_signer.hpp"
#include "platform/crypto/secure_random.hpp"
#include "shared/controlplane/access_configuration.hpp"
#include "shared/controlplane/node_catalog.hpp"

namespace qm::devservice {
namespace {

constexpr double day = 86'400;
constexpr std::int64_t gigabyte = 1'000'000'000;

// Tokens are the device keys the app makes: 43 characters of Base64url.
bool isDeviceKey(const std::string& token) {
    // 43 Base64url characters carry 258 bits, which is 32 whole bytes; the length is tested first,
    // so text of another size is never decoded.
    return token.size() == 43 && base64::decodeURL(token).has_value();
}

// Midnight UTC after `now`, as the service writes the daily package's renewal.
std::string nextMidnight(Date now) {
    const double unix = now.unixSeconds();
    // Rounds down to the start of the day and adds one day: 1,000,000 falls in day 11 and gives 12
    // × 86,400 = 1,036,800. A time exactly at midnight gives the following midnight, not itself.
    return iso8601::formatWholeSeconds(Date::fromUnix(std::floor(unix / day) * day + day));
}

// Offer and balance exclude each other: before the start the device is eligible with nothing
// remaining, afterwards it is not eligible and has the full 3600 seconds and one gigabyte. Usage
// is not subtracted here, so a started package reports the same balance on each request.
DailyFreeStatus dailyFree(Date now, bool started) {
    DailyFreeStatus status;
    status.enabled = true;
    status.eligible = !started;
    status.dailyMinutes = 60;
    status.dailyBytes = gigabyte;
    // 3600 seconds is the 60 minutes of dailyMinutes; change the two together.
    status.secondsRemaining = started ? 3600 : 0;
    status.bytesRemaining = started ? gigabyte : 0;
    status.resetsAt = nextMidnight(now);
    return status;
}

// The catalog lists the plan's nodes in their order and expires one day after `now`, well before
// the 30 days of the configuration that carries it. A client that keeps a configuration longer
// than a day holds an expired catalog.
NodeCatalog catalogOf(const NodePlan& plan, Date now, std::optional<std::string> mode) {
    NodeCatalog catalog;
    catalog.mode = std::move(mode);
    catalog.version = 1;
    catalog.expiresAt = static_cast<std::int64_t>(now.unixSeconds() + day);
    for (const auto& node : plan.nodes) catalog.nodes.push_back(node.catalogEntry());
    return catalog;
}

}  // namespace

// Everything is computed from the device passed in, with no lookup in the accounts. A caller that
// has just changed a device must therefore pass the changed one, or the answer shows the old
// state.
json::Json accessConfiguration(const ServiceContext& context, const Device& device) {
    const Date now = context.now();
    AccessConfiguration configuration;
    OrdinaryTrafficStatus traffic;
    traffic.remainingBytes = 50 * gigabyte;
    traffic.resetsAt = now + 30 * day;
    configuration.ordinaryTraffic = traffic;
    configuration.dailyFreeActive = device.dailyFreeStarted;
    configuration.dailyFree = dailyFree(now, device.dailyFreeStarted);
    configuration.connectionAllowed = true;
    configuration.deviceID = device.deviceID;
    // The fraction of a second is dropped, so an expiry of 100.9 becomes 100.
    configuration.expiresAt = Date::fromUnix(std::floor((now + 30 * day).unixSeconds()));
    // The catalog is signed anew for each answer, and the matching public key travels beside it,
    // so the two must come from the same key.
    configuration.catalog = context.keys.catalog.sign(catalogOf(context.nodes, now, std::nullopt));
    configuration.catalogKey = context.keys.catalog.publicKey();
    configuration.readyNodes = static_cast<std::int64_t>(context.nodes.nodes.size());
    return json::encode(configuration, json::Coder::service());
}

// ------------------------------------------------------------------ access

void AccessRoutes::install(test::FakeControlPlane& plane) {
    plane.route("/api-entrypoints.json", [this](const ReceivedRequest&) { return directory(); });
    plane.route("/v1/access/billing/guest", [this](const ReceivedRequest& r) { return guest(r); });
    plane.route("/v1/access/config", [this](const ReceivedRequest& r) { return configuration(r); });
    plane.route("/v1/access/full-tunnel", [this](const ReceivedRequest& r) { return fullTunnel(r); });
    // One handler serves both daily package routes; the flag says whether the caller must be a
    // known device.
    plane.route("/v1/access/daily-free", [this](const ReceivedRequest& r) { return dailyFreeStatus(r, true); });
    plane.route("/v1/daily-free", [this](const ReceivedRequest& r) { return dailyFreeStatus(r, false); });
    plane.route("/v1/access/daily-free/start", [this](const ReceivedRequest& r) { return startDailyFree(r); });
    plane.route("/v1/customer/device-logout", [this](const ReceivedRequest& r) { return logout(r); });
    plane.route("/v1/access/delete-account", [this](const ReceivedRequest& r) { return deleteAccount(r); });
}

// The draft is valid from the current time and signed with the directory key, which is separate
// from the catalog key. The signed bytes are sent as they are, without passing through the JSON
// encoder again.
FakeReply AccessRoutes::directory() const {
    const auto nowUnix = static_cast<std::int64_t>(context_.now().unixSeconds());
    const auto draft = test::EntryDirectoryDraft::valid(nowUnix, context_.directoryEntryPoints);
    return FakeReply::json(toString(draft.sign(context_.keys.directoryKey)));
}

// The token comes from the body here, since a new device is not registered yet; the routes for
// known devices read it from the bearer header. Registration is last, so a refused request leaves
// no account behind.
FakeReply AccessRoutes::guest(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto token = stringMember(*body, "token");
    if (!token || !isDeviceKey(*token)) return reply::failure(400, "Некорректный ключ устройства");
    // A missing consent compares unequal to the text and is refused like a wrong one.
    if (stringMember(*body, "consent") != "vpn-data-v1") return reply::failure(403, "Нужно согласие на обработку данных VPN");
    const Device device = context_.accounts.registerGuest(*token);
    context_.log("guest " + device.deviceID + " registered");
    return reply::json(accessConfiguration(context_, device));
}

FakeReply AccessRoutes::configuration(const ReceivedRequest& request) {
    const auto token = bearerToken(request);
    // A request without a token and one with an unknown token end the same way, as an unknown
    // device.
    const auto device = token ? context_.accounts.device(*token) : std::nullopt;
    if (!device) return reply::unknownDevice();
    return reply::json(accessConfiguration(context_, *device));
}

FakeReply AccessRoutes::fullTunnel(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    const auto device = token ? context_.accounts.device(*token) : std::nullopt;
    if (!device) return reply::unknownDevice();
    const auto body = jsonBody(request);
    // The type is checked before get<bool>, so 1 or "true" in place of a JSON boolean is a bad
    // request.
    if (!body || !body->contains("enabled") || !(*body)["enabled"].is_boolean()) return reply::badRequest();
    // The nodes of this service welcome every tunnel in the services mode:
    // they do not know the device's lease, so the full tunnel is refused
    // here rather than granted and then not applied.
    if ((*body)["enabled"].get<bool>()) {
        return reply::failure(403, "Полный туннель в сервисе разработки пока не поддерживается");
    }
    // Switching the full tunnel off changes nothing, as it is never on; the device just gets its
    // current configuration.
    return reply::json(accessConfiguration(context_, *device));
}

// Without sign-in no token is read and the package is shown as not started, which is the offer a
// newcomer sees.
FakeReply AccessRoutes::dailyFreeStatus(const ReceivedRequest& request, bool signedIn) {
    bool started = false;
    if (signedIn) {
        const auto token = bearerToken(request);
        const auto device = token ? context_.accounts.device(*token) : std::nullopt;
        if (!device) return reply::unknownDevice();
        started = device->dailyFreeStarted;
    }
    return reply::json(json::encode(dailyFree(context_.now(), started), json::Coder::service()));
}

FakeReply AccessRoutes::startDailyFree(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto token = bearerToken(request);
    // update runs the lambda on the stored device and reports whether the token was found.
    // Starting twice sets the same flag again and is not an error.
    if (!token || !context_.accounts.update(*token, [](Device& device) { device.dailyFreeStarted = true; })) {
        return reply::unknownDevice();
    }
    // The device is read again after the update, so the configuration already shows the package as
    // started.
    return reply::json(accessConfiguration(context_, *context_.accounts.device(*token)));
}

// Signing out succeeds even without a token or with one already removed, so a client can repeat it
// freely.
FakeReply AccessRoutes::logout(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    if (const auto token = bearerToken(request)) context_.accounts.removeDevice(*token);
    return reply::json({{"ok", true}});
}

FakeReply AccessRoutes::deleteAccount(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    // The word "delete" must be sent in the body, so a bare POST to this route cannot remove an
    // account.
    if (!body || stringMember(*body, "confirm") != "delete") return reply::badRequest();
    const auto token = bearerToken(request);
    const auto removed = token ? context_.accounts.removeAccount(*token) : std::nullopt;
    if (!removed) return reply::unknownDevice();
    // removeAccount returns the id of the account it removed; the other parts of the service are
    // told to forget by that id, not by the token.
    context_.forgetAccount(*removed);
    context_.log("account " + *removed + " deleted");
    return reply::json({{"ok", true}});
}

// ------------------------------------------------------------------ sign-in

void SignInRoutes::install(test::FakeControlPlane& plane) {
    plane.route("/v1/auth/email/request", [this](const ReceivedRequest& r) { return requestCode(r); });
    plane.route("/v1/auth/email/login", [this](const ReceivedRequest& r) { return emailLogin(r); });
    plane.route("/v1/auth/review/login", [this](const ReceivedRequest& r) { return reviewLogin(r); });
    plane.route("/v1/auth/apple/challenge", [this](const ReceivedRequest& r) { return appleChallenge(r); });
}

// Checks the address only roughly: it needs an "@" and at most 254 bytes. The challenge then ties
// the address to the device key, and emailLogin takes both from it.
FakeReply SignInRoutes::requestCode(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto email = stringMember(*body, "email");
    const auto token = stringMember(*body, "token");
    if (!email || email->find('@') == std::string::npos || email->size() > 254) {
        return reply::failure(400, "Проверьте адрес почты");
    }
    if (!token || !isDeviceKey(*token)) return reply::failure(400, "Некорректный ключ устройства");
    const auto challenge = context_.accounts.newChallenge(*email, *token, context_.now());
    // The code comes from the settings and is the same for each challenge; the log shows it to
    // whoever is running the service.
    context_.log("e-mail code asked for an address; the code is " + context_.accounts.settings().signInCode);
    return reply::json({{"id", challenge.id},
                        {"expiresAt", iso8601::formatWholeSeconds(challenge.expiresAt)},
                        {"retryAfter", 30},
                        {"delivery", "email"}});
}

// The login needs the challenge id, the code and the same device key that asked for the code. The
// address is taken from the challenge and not from this request, so a client cannot change it
// between the two steps.
FakeReply SignInRoutes::emailLogin(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto id = stringMember(*body, "challenge");
    const auto code = stringMember(*body, "code");
    const auto token = stringMember(*body, "token");
    const auto challenge = id ? context_.accounts.challenge(*id, context_.now()) : std::nullopt;
    // A challenge that is not found and one made for another device get the same answer.
    if (!challenge || token != challenge->token) return reply::failure(400, "Код устарел. Запросите новый");
    if (code != context_.accounts.settings().signInCode) return reply::failure(400, "Неверный код");
    // The challenge is dropped only once the code matches: a wrong code can be tried again, a
    // right one works once. The local copy keeps the address for the next line.
    context_.accounts.dropChallenge(*id);
    const Device device = context_.accounts.signInEmail(*token, challenge->email);
    context_.log(device.deviceID + " signed in with e-mail");
    return reply::json(accessConfiguration(context_, device));
}

// Signs in with the username and password from the settings, without a challenge. The credentials
// are checked before the device key, so a wrong password gives 401 even when the key is malformed
// too.
FakeReply SignInRoutes::reviewLogin(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body) return reply::badRequest();
    const auto& settings = context_.accounts.settings();
    const auto token = stringMember(*body, "token");
    if (stringMember(*body, "username") != settings.reviewUsername ||
        stringMember(*body, "password") != settings.reviewPassword) {
        return reply::failure(401, "Неверный логин или пароль");
    }
    if (!token || !isDeviceKey(*token)) return reply::failure(400, "Некорректный ключ устройства");
    const Device device = context_.accounts.signInReview(*token);
    context_.log(device.deviceID + " signed in for review");
    return reply::json(accessConfiguration(context_, device));
}

// Only the presence of a token is checked, and nothing is stored. 9 random bytes become 12
// Base64url characters and 24 become 32; both are multiples of three, so no padding is involved.
FakeReply SignInRoutes::appleChallenge(const ReceivedRequest& request) {
    if (request.method != "POST") return reply::wrongMethod();
    const auto body = jsonBody(request);
    if (!body || !stringMember(*body, "token")) return reply::badRequest();
    // Nothing completes an Apple sign-in on Linux; the challenge is answered
    // so that the request itself can be seen working.
    return reply::json({{"id", "apple-" + base64::encodeURL(secureRandomBytes(9))},
                        {"nonce", base64::encodeURL(secureRandomBytes(24))}});
}

}  // namespace qm::devservice
