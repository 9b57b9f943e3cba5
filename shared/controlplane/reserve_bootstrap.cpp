/*
 * Checks a stored reserve entry and fetches a fresh configuration from the reserve host.
 * reserveNode() works without the network: it goes through expiry, quota, entry, ticket and signed
 * catalog, and returns the active node that the ticket names. refreshTicket() builds the URL with
 * makeRequest(), sends a proof derived from the access token instead of the token, and puts the
 * answer through reserveNode() before returning it. Both take the catalog key from the caller, and
 * the configuration's own key must equal it.
 */
#include "shared/controlplane/reserve_bootstrap.hpp"

#include <cmath>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "platform/core/osta_error.hpp"
#include "platform/crypto/ed25519.hpp"
#include "platform/crypto/hmac_sha256.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/runtime/clock.hpp"
#include "platform/runtime/runtime.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_trust.hpp"
#include "shared/controlplane/signed_node_catalog.hpp"

// The host (and port) of the built-in reserve entry is a build setting.
#ifndef QUILLMERE_RESERVE_DEFAULT_AUTHORITY
#define QUILLMERE_RESERVE_DEFAULT_AUTHORITY "reserve.quillmere.net"
#endif

namespace qm {
namespace {

// floor() rounds down on both sides of zero: 1000.9 gives 1000 and -0.5 gives -1, where a bare
// cast would give 0.
std::int64_t wholeSeconds(Date date) { return static_cast<std::int64_t>(std::floor(date.unixSeconds())); }

Error message(std::string_view text) { return OstaError::message(std::string(text)); }

// Characters, not bytes: continuation bytes of UTF-8 are not counted.
std::size_t characterCount(std::string_view text) {
    std::size_t count = 0;
    // "é" is the bytes C3 A9; A9 & C0 is 80, so only C3 counts and the result is 1.
    for (unsigned char c : text) count += (c & 0xC0) != 0x80;
    return count;
}

// One ticket piece: URL-safe alphabet to the standard one, fill added.
std::optional<Bytes> decodeTicketPiece(std::string piece) {
    // Fill is added only where it is lacking: the 86 characters of a 64-byte signature gain two
    // "=" to make 88, and a piece that already has its fill stays as it is.
    for (char& c : piece) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    while (piece.size() % 4 != 0) piece.push_back('=');
    return base64::decode(piece);
}

// Step 5 of the entry check: the ticket's form, signature and content.
void checkTicket(const AccessConfiguration& configuration, const ReserveConfiguration& reserve,
                 const Bytes& catalogKey, Date now) {
    // reserveNode() has already established that the ticket is present.
    const std::string& ticket = *reserve.ticket;
    const auto dot = ticket.find('.');
    // Exactly one dot is allowed: "a.b" goes on, "ab" and "a.b.c" are refused.
    if (dot == std::string::npos || ticket.find('.', dot + 1) != std::string::npos) {
        throw message(ReserveBootstrap::badTicketText);
    }
    const auto payload = decodeTicketPiece(ticket.substr(0, dot));
    const auto signature = decodeTicketPiece(ticket.substr(dot + 1));
    if (!payload || !signature) throw message(ReserveBootstrap::badTicketText);

    ReserveBootstrap::Ticket content;
    try {
        const auto key = Ed25519PublicKey::fromRaw(catalogKey);
        // The signature covers the decoded payload bytes and is checked before they are parsed, so
        // unsigned content does not reach the JSON decoder. An Error from the key, the signature
        // check or the decoding leaves as the same text.
        if (!key.isValidSignature(*signature, *payload)) throw message(ReserveBootstrap::badTicketText);
        content = json::decodeBytes<ReserveBootstrap::Ticket>(*payload);
    } catch (const Error&) {
        throw message(ReserveBootstrap::badTicketText);
    }
    const std::int64_t nowSeconds = wholeSeconds(now);
    // At 1000.5, nowSeconds is 1000: an expiresAt of 1000 is refused, 1001 to 605860 are accepted,
    // and 605861 is too far ahead. An empty device ID is refused even if the ticket's is empty
    // too. Success also guarantees that reserve.nodeID is set, which reserveNode() relies on.
    const bool valid = content.purpose == ReserveBootstrap::ticketPurpose && !configuration.deviceID.empty() &&
                       content.deviceID == configuration.deviceID && reserve.nodeID &&
                       *reserve.nodeID == content.nodeID && nowSeconds < content.expiresAt &&
                       content.expiresAt <= wholeSeconds(Date::fromUnix(now.unixSeconds() +
                                                                        ReserveBootstrap::maximumTicketLifetime));
    if (!valid) throw message(ReserveBootstrap::badTicketText);
}

// The service's own words for a refusal: the "error" text of a JSON object
// body, or the fallback text.
std::string refusalText(const std::string& body) {
    try {
        const auto parsed = json::parse(body);
        if (parsed.is_object()) {
            const auto error = parsed.find("error");
            if (error != parsed.end() && error->is_string()) return error->get<std::string>();
        }
    } catch (const Error&) {
        // No JSON (or nested too deep to be an answer): the fallback.
    }
    return std::string(ReserveBootstrap::refusedFallbackText);
}

}  // namespace

Url ReserveBootstrap::defaultReserveURL() {
    // The authority set at build time must give a parsable URL, because the result is dereferenced
    // without a test.
    return *Url::parse(std::string("wss://") + QUILLMERE_RESERVE_DEFAULT_AUTHORITY + "/v1/reserve");
}

bool ReserveBootstrap::isRenewableURL(const Url& url) {
    auto parsed = boost::urls::parse_uri_reference(url.text());
    if (!parsed) return false;
    const auto& view = *parsed;
    if (view.scheme() != "wss" || !view.has_authority() || view.encoded_host().empty()) return false;
    if (view.has_userinfo() || view.has_query() || view.has_fragment()) return false;
    // port_number() is 0 both for port 0 and for a number beyond 16 bits, so ":0" and ":70000"
    // fail the same test; a colon with no digits fails as the empty port.
    if (view.has_port() && (view.port().empty() || view.port_number() == 0)) return false;
    return true;
}

Url ReserveBootstrap::makeRequest(const AccessConfiguration& configuration) {
    Url reserveURL = (configuration.reserve && configuration.reserve->url) ? *configuration.reserve->url
                                                                           : defaultReserveURL();
    // The built-in URL goes through the same rule as a configured one.
    if (!isRenewableURL(reserveURL)) throw message(notPreparedText);
    try {
        boost::urls::url bootstrap(boost::urls::parse_uri_reference(reserveURL.text()).value());
        bootstrap.set_scheme("https");
        bootstrap.set_encoded_path(bootstrapPath);
        auto url = Url::parse(bootstrap.buffer());
        if (!url) throw AccessAPIError::unavailable();
        return *url;
    } catch (const Error&) {
        // This handler comes first so that an Error passes unchanged; other standard exceptions,
        // such as those Boost.URL throws, become unavailable() below.
        throw;
    } catch (const std::exception&) {
        throw AccessAPIError::unavailable();
    }
}

std::string ReserveBootstrap::proof(std::string_view deviceID, std::string_view token, std::int64_t issuedAt) {
    // The key is the hex text itself, 64 bytes, not the 32 raw digest bytes; the other side must
    // do the same or the proofs differ.
    const Bytes key = toBytes(sha256Hex(token));
    std::string text(proofContext);
    text += deviceID;
    text += '\n';
    text += std::to_string(issuedAt);
    return joinHex(sha256DigestHex(hmacSHA256(key, toBytes(text))));
}

json::Json ReserveBootstrap::bootstrapBody(const std::string& deviceID, std::string_view token,
                                           std::int64_t issuedAt) {
    json::Json body = json::Json::object();
    body["deviceID"] = deviceID;
    // The proof covers this same number, so the two must not be taken from separate clock
    // readings.
    body["issuedAt"] = issuedAt;
    body["proof"] = proof(deviceID, token, issuedAt);
    return body;
}

VPNNode ReserveBootstrap::reserveNode(const AccessConfiguration& configuration, const Bytes& catalogKey, Date now) {
    // A configuration that expires exactly now already counts as expired.
    if (!(configuration.expiresAt > now)) throw message(accessExpiredText);
    if (!configuration.reserve) throw message(noReserveText);
    const ReserveConfiguration& reserve = *configuration.reserve;
    // Usage equal to the limit is refused, and so is a limit of zero.
    if (!reserve.enabled || !(reserve.usedBytes < reserve.limitBytes)) throw message(reserveUnavailableText);

    // The order matters: each optional is tested before it is dereferenced, and the later steps
    // read the ticket without testing it again.
    const bool entryValid = reserve.url && isRenewableURL(*reserve.url) && configuration.catalogKey == catalogKey &&
                            reserve.ticket && characterCount(*reserve.ticket) <= maximumTicketLength &&
                            reserve.expiresAt && *reserve.expiresAt > now;
    if (!entryValid) throw message(staleEntryText);

    checkTicket(configuration, reserve, catalogKey, now);

    const NodeCatalog catalog = SignedNodeCatalog::verify(configuration.catalog, catalogKey, now, false, "");
    for (const auto& node : catalog.nodes) {
        // A matching node in another state is passed over, and the search ends in nodeMissingText
        // unless an active one follows.
        if (node.id == *reserve.nodeID && node.state == "active") return node;
    }
    throw message(nodeMissingText);
}

ReserveBootstrap::ReserveBootstrap(Runtime& runtime, TrustAnchors anchors)
    : client_(runtime), clock_(runtime.sharedClock()), anchors_(std::move(anchors)) {}

ReserveBootstrap::ReserveBootstrap(HttpsClient client, std::shared_ptr<const Clock> clock, TrustAnchors anchors)
    : client_(std::move(client)), clock_(std::move(clock)), anchors_(std::move(anchors)) {}

// The arguments are taken by value because the coroutine suspends during the request, and
// references to a caller's temporaries could dangle by then.
boost::asio::awaitable<AccessConfiguration> ReserveBootstrap::refreshTicket(AccessConfiguration current,
                                                                            std::string token,
                                                                            Bytes catalogKey) const {
    const Url url = makeRequest(current);

    HttpsRequest request(url, "POST");
    request.headers = {{"Content-Type", "application/json"}};
    request.idleTimeout = requestTimeout;
    request.totalTimeout = resourceTimeout;
    request.maxBodyBytes = maximumAnswerBytes;
    AccessTrust(url.host(), std::nullopt, anchors_).configure(request);
    // Read once, so the body and the proof carry the same second.
    const std::int64_t issuedAt = wholeSeconds(clock_->now());
    request.body = bootstrapBody(current.deviceID, token, issuedAt).dump();

    const HttpsResponse response = co_await client_.send(std::move(request));
    // Tested before the status, so an oversized or non-HTTP answer is never reported as a refusal
    // by the service.
    if (response.bodyTooLarge || !response.isHTTP) throw AccessAPIError::unavailable();

    if (response.status != 200) {
        throw AccessAPIError::rejected(response.status, refusalText(response.body));
    }

    json::Coder coder = json::Coder::service();
    coder.badDate = &AccessAPIError::unavailable;
    AccessConfiguration renewed = json::decodeText<AccessConfiguration>(response.body, coder);

    // The key is compared with the caller's, not just with the one in the old configuration, so an
    // answer cannot bring in a key of its own.
    if (renewed.deviceID != current.deviceID || renewed.catalogKey != catalogKey) {
        throw AccessAPIError::unavailable();
    }
    // The clock is read again because the exchange may have taken many seconds, and expiry has to
    // be judged at the time of the answer.
    const Date now = clock_->now();
    (void)reserveNode(renewed, catalogKey, now);
    // The configuration is kept and trusted later as a whole, so its smart
    // catalog must hold too.
    if (renewed.smartCatalog) (void)SignedNodeCatalog::verify(*renewed.smartCatalog, catalogKey, now, false, "smart");
    co_return renewed;
}

}  // namespace qm
