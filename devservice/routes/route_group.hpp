#pragma once

// How the development service is put together from route groups.
//
// Each area of the service's API is one class in devservice/routes/ that
// derives from RouteGroup: it keeps the state of its area, and install()
// puts its paths on the plane (plane.route for a fixed path, plane.routeUnder
// for paths that carry an id). DevService (dev_service.cpp) makes every group
// once, in the order of its list. A new area (billing and plans, device link
// with its QR images, web link, bonuses, the update feed, support answers, a
// community route) is a new class here and one line in that list; a new path
// of an area is one more route in its install().
//
// Handlers run on the plane's one thread, one request at a time, but a group
// shares its state with the service's start-up and other groups: guard it.
// The helpers below read requests and make the service's answers; a
// rejected request answers {"error": "<Russian text for the user>"}.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "devservice/accounts.hpp"
#include "devservice/node_plan.hpp"
#include "devservice/peers/fake_control_plane.hpp"
#include "devservice/service_keys.hpp"
#include "platform/core/date.hpp"
#include "platform/core/json_codec.hpp"

namespace qm::devservice {

using test::FakeReply;
using test::ReceivedRequest;

// What every group may use.
struct ServiceContext {
    Accounts& accounts;
    const ServiceKeys& keys;
    const NodePlan& nodes;
    // The run folder (reports and uploads the developer may read are kept there).
    std::filesystem::path runFolder;
    // The service's idea of now.
    std::function<Date()> now;
    // One line into the service's log.
    std::function<void(const std::string&)> log;
    // The directory's entry points ("https://127.0.0.2:<port>/").
    std::vector<std::string> directoryEntryPoints;
    // Tells every group that an account was deleted (DevService wires it).
    std::function<void(const std::string& accountID)> forgetAccount;
    // The product's web host the app is given ("127.0.0.1:<port>"), whose
    // pages the web routes serve.
    std::string webHost;
};

class RouteGroup {
public:
    virtual ~RouteGroup() = default;
    virtual void install(test::FakeControlPlane& plane) = 0;
    // Drops whatever the group keeps of a deleted account.
    virtual void forget(const std::string& accountID) { (void)accountID; }
};

namespace reply {
FakeReply json(const json::Json& body, int status = 200);
// {"error": text} with `status`.
FakeReply failure(int status, std::string_view text);
// The answers a route gives to a request it cannot take.
FakeReply wrongMethod();
FakeReply badRequest();
FakeReply unknownDevice();
FakeReply bytes(std::string body, std::string contentType);
}  // namespace reply

// The request's JSON object body, or none when it is not one.
std::optional<json::Json> jsonBody(const ReceivedRequest& request);
// The bearer token of the Authorization header.
std::optional<std::string> bearerToken(const ReceivedRequest& request);
// The decoded query items (the last value of a repeated name).
std::map<std::string, std::string> queryItems(const ReceivedRequest& request);
// A string member of a JSON object, or none.
std::optional<std::string> stringMember(const json::Json& object, std::string_view key);

}  // namespace qm::devservice
