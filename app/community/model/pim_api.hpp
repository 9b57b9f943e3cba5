#pragma once

// PimAPI: the client of the community and support API under
// "v1/access/cats/" (feed, posts, likes, comments, profile, blocks, reports,
// publishing, photo downloads, the support chat and the presence report).
//
//     qm::PimAPI api(services);  // base path "v1/access/cats/"
//     auto feed = co_await api.request<qm::PimFeedResponse>("posts", "GET", std::nullopt,
//                                                            {{"q", ""}, {"mood", "Все"}});
//     co_await api.request<qm::PimOK>(qm::PimPath::postDelete(post.id), "POST", qm::json::Json::object());
//
// Three layers, each used directly by callers:
//   credentials()  the bearer token of the stored access and the entry points
//                  of "Control.json";
//   send()         one request over the entry points in the router's order,
//                  returning the raw body of a 200;
//   request<T>()   a JSON body in, a record (or std::optional of one, for a
//                  JSON null) out, dates by the community date rule.
//
// Every attempt is a fresh pinned exchange with one entry point (its own
// certificate as the only anchor when it has one). Only a GET, or a POST to
// "posts" with a body (publishing, which carries a request id), goes on to the
// next entry point after a status of 500 or more or a failed transfer; any
// other request reaches at most one entry point.
//
// Outcomes (qm::Error values):
//   - the body of a 200;
//   - AccessAPIError::rejected(status, the body's "error" or "Не удалось
//     выполнить запрос") for any other status that ends the request (3xx are
//     never followed; a 401 empties the photo cache first);
//   - OstaError::message with the texts of PimTexts below;
//   - cancelledError() when the caller is cancelled (checked before each
//     attempt and after each failure; a running exchange stops at once);
//   - errors of credentials, decoding and JSON serialisation unchanged.
//
// Reply caps are enforced while reading (2,000,000 bytes, 8,388,608 for
// photos): a longer reply stops at the cap and counts as a failed transfer.
//
// The operations may be awaited from any executor (a runtime strand, the Qt
// thread's executor); exchanges run on the services' executor and results
// arrive on the caller's.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "app/community/model/community_records.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/runtime/timer_service.hpp"
#include "shared/controlplane/access_api.hpp"
#include "shared/controlplane/access_api_request.hpp"
#include "shared/controlplane/shared_secure_store.hpp"

namespace qm {

class PimImageCache;

namespace PimTexts {
inline constexpr std::string_view signIn = "Войдите в аккаунт, чтобы смотреть и публиковать котиков";
// The community screens recognise this text by its first words and retry.
inline constexpr std::string_view unreachable = "Котики пока не могут связаться с сервером. Попробуйте ещё раз";
inline constexpr std::string_view publishUnconfirmed =
    "Не удалось получить подтверждение публикации. Попробуй ещё раз: повторная отправка не создаст копию котика.";
inline constexpr std::string_view sendFailed = "Не удалось отправить запрос. Проверьте связь и повторите";
inline constexpr std::string_view requestFailed = "Не удалось выполнить запрос";
inline constexpr std::string_view invalidDate = "Некорректная дата";
}  // namespace PimTexts

struct PimCredentials {
    std::vector<AccessAPI::Endpoint> endpoints;  // "Control.json" order, unchecked
    std::string token;
};

using PimQuery = std::vector<std::pair<std::string, std::string>>;

// What the client needs from its program; main builds one set, tests their own.
struct PimServices {
    // Exchanges run and are timed here.
    boost::asio::any_io_executor executor;
    TimerService* timers = nullptr;
    // The endpoint router: the order of the candidates, and forgetting the
    // remembered route choices that point at an entry point.
    std::function<boost::asio::awaitable<std::vector<AccessAPI::Endpoint>>(std::vector<AccessAPI::Endpoint>)>
        orderedEndpoints;
    std::function<void(const Url&)> forgetRoutes;
    // The stored access and "Control.json"; none: PimAPI::storedCredentials
    // with `sharedStore` and `resources`.
    std::function<PimCredentials()> credentials;
    // Where the device's access is kept (the program's shared secure store).
    SharedSecureStore sharedStore;
    // The program's resource directory, which holds "Control.json".
    std::filesystem::path resources;
    // The host of the control plane's built-in numeric entry point; empty
    // leaves no entry point out.
    std::string fallbackHost;
    // The photo cache a 401 empties and a post deletion trims.
    std::shared_ptr<PimImageCache> imageCache;
    // The UUID of a publish boundary; none: a random one.
    std::function<std::string()> makeUUID;
};

// The program's services for the community routine, over its control-plane
// request environment (the router's order and forgetting, the runtime, the
// resource directory, and the built-in fallback host, which is the request
// environment's numeric entry host), the store of its device access and its
// photo cache (none: nothing is cached or emptied).
std::shared_ptr<const PimServices> makePimServices(const AccessAPI::Requests& requests, SharedSecureStore store,
                                                   std::shared_ptr<PimImageCache> imageCache);

class PimAPI {
public:
    static constexpr std::string_view communityPath = "v1/access/cats/";

    // Reply caps (inclusive) and the body size from which the fallback host
    // is left out.
    static constexpr std::size_t replyLimit = 2'000'000;
    static constexpr std::size_t imageReplyLimit = 8'388'608;
    static constexpr std::size_t fallbackBodyLimit = 16'384;

    struct Timeouts {
        double idle;
        double total;
    };
    static Timeouts timeouts(std::string_view method, bool image);
    // A request that may go to more than one entry point.
    static bool isRepeatable(std::string_view method, std::string_view path, bool hasBody);

    explicit PimAPI(std::shared_ptr<const PimServices> services, std::string path = std::string(communityPath));

    const std::string& path() const noexcept { return path_; }
    const PimServices& services() const noexcept { return *services_; }

    // The access's token in `store` and the entry points of "Control.json" in
    // `resources`: OstaError::message(PimTexts::signIn) without an access or
    // without the resource; store, read and decoding errors unchanged.
    static PimCredentials storedCredentials(const SharedSecureStore& store, const std::filesystem::path& resources);
    PimCredentials credentials() const;
    // The list without the entry points on `host` (an empty host removes none).
    static std::vector<AccessAPI::Endpoint> withoutHost(std::vector<AccessAPI::Endpoint> endpoints,
                                                        std::string_view host);

    // One request (see the header comment). `contentType` is sent only with a
    // body; `image` marks a photo download (longer time-outs, the photo cap,
    // no "Cache-Control").
    boost::asio::awaitable<std::string> send(std::string path, std::string method, std::optional<std::string> body,
                                             std::string contentType, PimQuery query, bool image,
                                             std::vector<AccessAPI::Endpoint> endpoints, std::string token) const {
        return sendOn(*this, std::move(path), std::move(method), std::move(body), std::move(contentType),
                      std::move(query), image, std::move(endpoints), std::move(token));
    }

    // The JSON layer: `body` (an object) sent compact as "application/json";
    // the fallback host always left out; after a successful POST to
    // "posts/<id>/delete" the post's photo leaves the cache before decoding.
    template <class T>
    boost::asio::awaitable<T> request(std::string path, std::string method, std::optional<json::Json> body = {},
                                      PimQuery query = {}) const {
        return decodeAnswer<T>(requestOn(*this, std::move(path), std::move(method), std::move(body), std::move(query)));
    }

    // Publishes a post as one multipart form (name, caption, mood, requestID,
    // the JPEG as "cat.jpg") to "posts"; the request id lets the service
    // recognise a repeat, so this POST goes on to further entry points.
    boost::asio::awaitable<CommunityPost> publishPost(Bytes jpeg, std::string name, std::string caption,
                                                      std::string mood, std::string requestID) const {
        return publishOn(*this, std::move(jpeg), std::move(name), std::move(caption), std::move(mood),
                         std::move(requestID));
    }

    // One photo download, the loader the photo cache runs.
    boost::asio::awaitable<Bytes> loadImageData(std::string path, std::vector<AccessAPI::Endpoint> endpoints,
                                                std::string token) const {
        return loadImageOn(*this, std::move(path), std::move(endpoints), std::move(token));
    }
    // A photo by its path ("posts/<id>/image", "avatars/<id>",
    // "support/images/<id>"; see PimPath): from the photo cache's memory, its
    // folder or one shared download.
    boost::asio::awaitable<std::shared_ptr<const Bytes>> photo(std::string path) const {
        return photoOn(*this, std::move(path));
    }

    // The coder of community answers: service form with the date rule (ISO
    // 8601 with or without fractional seconds; other text fails with
    // OstaError::message("Некорректная дата")).
    static json::Coder coder();
    static Error invalidDateError();

private:
    template <class T>
    struct Decoder {
        static T decode(const std::string& body) { return json::decodeText<T>(body, coder()); }
    };
    template <class T>
    struct Decoder<std::optional<T>> {
        static std::optional<T> decode(const std::string& body) {
            const auto parsed = json::parse(body);
            if (parsed.is_null()) return std::nullopt;
            return json::decode<T>(parsed, coder());
        }
    };

    // The coroutines hold their own copy of the client, so an operation
    // started on a temporary PimAPI outlives it safely.
    static boost::asio::awaitable<std::string> sendOn(PimAPI self, std::string path, std::string method,
                                                      std::optional<std::string> body, std::string contentType,
                                                      PimQuery query, bool image,
                                                      std::vector<AccessAPI::Endpoint> endpoints, std::string token);
    static boost::asio::awaitable<std::string> requestOn(PimAPI self, std::string path, std::string method,
                                                         std::optional<json::Json> body, PimQuery query);
    static boost::asio::awaitable<CommunityPost> publishOn(PimAPI self, Bytes jpeg, std::string name,
                                                           std::string caption, std::string mood,
                                                           std::string requestID);
    static boost::asio::awaitable<Bytes> loadImageOn(PimAPI self, std::string path,
                                                     std::vector<AccessAPI::Endpoint> endpoints, std::string token);
    static boost::asio::awaitable<std::shared_ptr<const Bytes>> photoOn(PimAPI self, std::string path);
    template <class T>
    static boost::asio::awaitable<T> decodeAnswer(boost::asio::awaitable<std::string> answer) {
        co_return Decoder<T>::decode(co_await std::move(answer));
    }

    std::shared_ptr<const PimServices> services_;
    std::string path_;
};

}  // namespace qm
