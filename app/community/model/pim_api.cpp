/*
 * Sends community requests to a list of entry points, one after another, until one gives a final
 * answer. requestOn, publishOn and photoOn read the credentials, drop the fallback host and end up
 * in sendOn, the one place that talks to the network; photoOn goes through the photo cache, which
 * gets loadImageOn as its loader. sendOn returns only the body of a 200 and throws for everything
 * else, so code after it runs on success alone. The coroutines share the PimServices object, while
 * the token and the entry points are passed along by value for each operation.
 */
#include "app/community/model/pim_api.hpp"

#include <boost/asio/this_coro.hpp>

#include "app/community/model/pim_image_cache.hpp"
#include "app/community/model/publish_form.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/crypto/uuid.hpp"
#include "platform/net/https_client.hpp"
#include "platform/store/atomic_file.hpp"
#include "shared/controlplane/access_api_error.hpp"
#include "shared/controlplane/access_api_request_rules.hpp"
#include "shared/controlplane/access_trust.hpp"
#include "shared/controlplane/device_access.hpp"
#include "shared/controlplane/shared_secure_store.hpp"
#include "platform/core/osta_error.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete in the
// ramp of some Asio coroutines and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

namespace {

constexpr std::size_t maximumControlFileSize = 16 * 1024 * 1024;

// Read through this_coro::cancellation_state, which never throws: awaiting
// anything else once cancelled makes Asio throw its own error instead of ours.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

// A body that is not the service's failure record, such as an HTML page, gives the general text,
// so a refusal is not replaced by a decoding error.
std::string rejectionText(const std::string& body) {
    try {
        return json::decodeText<AccessAPI::Failure>(body, json::Coder::platform()).error;
    } catch (const Error&) {
        return std::string(PimTexts::requestFailed);
    }
}

// Names and values reach the service unchanged: everything but the
// unreserved characters is escaped ("+", "&", "=", "#" and "%" included).
std::string encodedQuery(const PimQuery& query) {
    // Pairs keep their order and repeated names stay. For example {q, "a&b"}, {mood, "x"} gives
    // q=a%26b&mood=x.
    std::string out;
    for (const auto& [name, value] : query) {
        if (!out.empty()) out.push_back('&');
        out += AccessAPI::pathSegment(name);
        out.push_back('=');
        out += AccessAPI::pathSegment(value);
    }
    return out;
}

// The error for a list with no entry point left to try. A publish gets its own text because an
// earlier attempt may have reached the service although no confirmation came back.
Error exhausted(std::string_view method, std::string_view path) {
    if (method == "POST" && path == "posts") return OstaError::message(std::string(PimTexts::publishUnconfirmed));
    return OstaError::message(std::string(PimTexts::unreachable));
}

bool endsWith(std::string_view text, std::string_view suffix) {
    return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

}  // namespace

std::shared_ptr<const PimServices> makePimServices(const AccessAPI::Requests& requests, SharedSecureStore store,
                                                   std::shared_ptr<PimImageCache> imageCache) {
    // credentials and makeUUID stay unset, which selects the stored credentials and random UUIDs.
    auto services = std::make_shared<PimServices>();
    services->executor = requests->executor;
    // A plain pointer: the timer service must outlive these services.
    services->timers = requests->timers;
    services->orderedEndpoints = requests->orderedEndpoints;
    services->forgetRoutes = requests->forgetEndpoint;
    services->sharedStore = std::move(store);
    services->resources = requests->resources;
    services->fallbackHost = requests->numericEntryHost;
    services->imageCache = std::move(imageCache);
    return services;
}

// The idle limit comes first, then the total. The image flag matters for a GET alone.
PimAPI::Timeouts PimAPI::timeouts(std::string_view method, bool image) {
    if (method == "GET") return image ? Timeouts{20, 25} : Timeouts{15, 20};
    return Timeouts{55, 60};
}

// The path must be exactly "posts". A POST to "posts/42/delete" is not repeatable: after a failed
// transfer nobody knows whether the service has already acted on it.
bool PimAPI::isRepeatable(std::string_view method, std::string_view path, bool hasBody) {
    return method == "GET" || (method == "POST" && path == "posts" && hasBody);
}

PimAPI::PimAPI(std::shared_ptr<const PimServices> services, std::string path)
    : services_(std::move(services)), path_(std::move(path)) {}

Error PimAPI::invalidDateError() { return OstaError::message(std::string(PimTexts::invalidDate)); }

json::Coder PimAPI::coder() {
    json::Coder coder = json::Coder::service();
    coder.badDate = &PimAPI::invalidDateError;
    return coder;
}

// Reads the store and the file on every call, so a new sign-in or a changed file takes effect with
// the next request. The file is read synchronously, on the thread of the calling coroutine.
PimCredentials PimAPI::storedCredentials(const SharedSecureStore& store, const std::filesystem::path& resources) {
    auto access = store.load<DeviceAccess>(SharedSecureStore::Account::active);
    if (!access) throw OstaError::message(std::string(PimTexts::signIn));
    const auto control = resourceIn(resources, AccessAPI::controlResource);
    if (!control) throw OstaError::message(std::string(PimTexts::signIn));
    Bytes bytes;
    if (int status = atomicfile::readFile(*control, bytes, maximumControlFileSize); status != 0) {
        throw fileError(-status, "Cannot read " + control->filename().string());
    }
    auto bootstrap = json::decodeBytes<AccessAPI::Bootstrap>(bytes, json::Coder::platform());
    return PimCredentials{std::move(bootstrap.endpoints), std::move(access->token)};
}

PimCredentials PimAPI::credentials() const {
    return services_->credentials ? services_->credentials()
                                  : storedCredentials(services_->sharedStore, services_->resources);
}

std::vector<AccessAPI::Endpoint> PimAPI::withoutHost(std::vector<AccessAPI::Endpoint> endpoints,
                                                     std::string_view host) {
    if (host.empty()) return endpoints;
    // Entry points without a host stay; the sender skips them.
    std::erase_if(endpoints, [host](const AccessAPI::Endpoint& e) { return e.url.hasHost() && e.url.host() == host; });
    return endpoints;
}

asio::awaitable<std::string> PimAPI::sendOn(PimAPI self, std::string path, std::string method,
                                            std::optional<std::string> body, std::string contentType, PimQuery query,
                                            bool image, std::vector<AccessAPI::Endpoint> endpoints, std::string token) {
    const auto& services = self.services_;
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
    const bool repeatable = isRepeatable(method, path, body.has_value());
    // A body of 16,384 bytes may still go to the fallback host, one of 16,385 may not. requestOn,
    // publishOn and photoOn have removed that host already, so this matters to direct callers of
    // send().
    if (body && body->size() > fallbackBodyLimit) endpoints = withoutHost(std::move(endpoints), services->fallbackHost);

    std::vector<AccessAPI::Endpoint> ordered;
    // The failure is carried out of the handler in a flag because co_await is not allowed inside a
    // catch block, and the cancellation check below needs one. That check comes first so that a
    // cancelled caller is not told the service is unreachable.
    bool routerFailed = false;
    try {
        ordered = co_await services->orderedEndpoints(std::move(endpoints));
    } catch (const Error& error) {
        if (error.isCancellation()) throw cancelledError();
        routerFailed = true;
    }
    if (routerFailed) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
        throw OstaError::message(std::string(PimTexts::unreachable));
    }

    const HttpsClient client(services->executor, *services->timers);
    const Timeouts limits = timeouts(method, image);
    const std::string fullPath = self.path_ + path;
    const std::string queryText = encodedQuery(query);

    for (const auto& endpoint : ordered) {
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
        // An entry point skipped here or below uses up no attempt, so even a request that is not
        // repeatable moves on to the next one.
        if (!endpoint.url.hasHost() || endpoint.url.host().empty()) continue;
        const auto url = AccessAPI::requestURL(endpoint.url, query.empty() ? fullPath : fullPath + "?" + queryText);
        if (!url) continue;

        HttpsRequest request(*url, method);
        if (!image) request.headers.emplace_back("Cache-Control", "no-cache");
        request.headers.emplace_back("Authorization", "Bearer " + token);
        if (body) {
            request.headers.emplace_back("Content-Type", contentType);
            // Copied, not moved: a repeatable request needs the body again at the next entry
            // point.
            request.body = *body;
        }
        request.idleTimeout = limits.idle;
        request.totalTimeout = limits.total;
        request.maxBodyBytes = image ? imageReplyLimit : replyLimit;
        AccessTrust(endpoint.url.host(), endpoint.certificate).configure(request);

        // Kept past the handler for the same reason as routerFailed: the steps after a failure
        // await.
        std::optional<Error> failure;
        HttpsResponse response;
        try {
            response = co_await client.send(std::move(request));
        } catch (const Error& error) {
            failure = error;
        }

        if (!failure && response.isHTTP && !response.bodyTooLarge) {
            if (response.status >= 500) {
                // The route is forgotten before the two cases part. With replies of 503 and then
                // 200, a GET returns the second body, while a POST to "posts/42/delete" ends with
                // the 503. If the last entry point also fails this way, a repeatable request ends
                // in exhausted() and the service's own text is dropped.
                services->forgetRoutes(endpoint.url);
                if (repeatable) continue;
                throw AccessAPIError::rejected(response.status, rejectionText(response.body));
            }
            if (response.status == 200) co_return std::move(response.body);
            // Awaited before the throw, so the cache has been emptied by the time the caller sees
            // the refusal.
            if (response.status == 401 && services->imageCache) co_await services->imageCache->removeAll();
            // Success is 200 alone: another 2xx status, such as 204, is thrown as a rejection too.
            throw AccessAPIError::rejected(response.status, rejectionText(response.body));
        }

        // A failed transfer, or a reply that is no HTTP or over the cap.
        if (failure && failure->isCancellation()) throw cancelledError();
        services->forgetRoutes(endpoint.url);
        if (cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
        // The request may have arrived although its reply was lost, so it is not offered to
        // another entry point.
        if (!repeatable) throw OstaError::message(std::string(PimTexts::sendFailed));
    }
    // Reached when the list was empty, when each entry point was skipped, or when the last
    // attempts of a repeatable request failed.
    throw exhausted(method, path);
}

asio::awaitable<std::string> PimAPI::requestOn(PimAPI self, std::string path, std::string method,
                                               std::optional<json::Json> body, PimQuery query) {
    const auto& services = self.services_;
    std::optional<std::string> text;
    if (body) {
        try {
            // dump() throws on strings that are not valid UTF-8. The library's exception becomes
            // an Error, the type callers already handle.
            text = body->dump();
        } catch (const nlohmann::json::exception& error) {
            throw decodingError(DecodingCode::dataCorrupted, error.what());
        }
    }
    auto credentials = self.credentials();
    // Only the endpoints are moved out; credentials.token is still needed for the request and for
    // the cache.
    auto endpoints = withoutHost(std::move(credentials.endpoints), services->fallbackHost);
    std::string answer = co_await sendOn(self, path, method, std::move(text), "application/json", std::move(query),
                                         false, std::move(endpoints), credentials.token);
    static constexpr std::string_view deleteSuffix = "/delete";
    if (method == "POST" && path.starts_with("posts/") && endsWith(path, deleteSuffix) && services->imageCache) {
        // For "posts/42/delete" this gives "posts/42/image". Token and path must match what
        // photoOn passes to the cache, or the deleted post's photo would stay there.
        const std::string photo = path.substr(0, path.size() - deleteSuffix.size()) + "/image";
        co_await services->imageCache->remove(credentials.token, photo);
    }
    co_return answer;
}

asio::awaitable<CommunityPost> PimAPI::publishOn(PimAPI self, Bytes jpeg, std::string name, std::string caption,
                                                 std::string mood, std::string requestID) {
    const auto& services = self.services_;
    // The whole body is made before any network work.
    const std::string uuid = services->makeUUID ? services->makeUUID() : randomUUIDString();
    PublishForm form = PublishForm::make(uuid, name, caption, mood, requestID, jpeg);
    auto credentials = self.credentials();
    auto endpoints = withoutHost(std::move(credentials.endpoints), services->fallbackHost);
    std::string answer = co_await sendOn(self, "posts", "POST", std::move(form.body), form.contentType, {}, false,
                                         std::move(endpoints), credentials.token);
    // A decoding error here comes after the service answered 200, so it does not mean that the
    // post was refused.
    co_return json::decodeText<CommunityPost>(answer, coder());
}

asio::awaitable<Bytes> PimAPI::loadImageOn(PimAPI self, std::string path, std::vector<AccessAPI::Endpoint> endpoints,
                                           std::string token) {
    std::string body = co_await sendOn(self, std::move(path), "GET", std::nullopt, "application/json", {}, true,
                                       std::move(endpoints), std::move(token));
    co_return toBytes(body);
}

asio::awaitable<std::shared_ptr<const Bytes>> PimAPI::photoOn(PimAPI self, std::string path) {
    // Read before the cache is asked, because the token is part of the lookup: without a stored
    // access even a cached photo fails with the sign-in error.
    auto credentials = self.credentials();
    auto endpoints = withoutHost(std::move(credentials.endpoints), self.services_->fallbackHost);
    // Captures copies, since the cache may run the loader after this call's locals are gone. The
    // lambda is no coroutine itself; loadImageOn takes its arguments by value, so the download
    // does not depend on the lambda staying alive.
    auto load = [self, path, endpoints, token = credentials.token]() {
        return loadImageOn(self, path, endpoints, token);
    };
    co_return co_await self.services_->imageCache->data(credentials.token, path, std::move(load));
}

}  // namespace qm
