#pragma once

// The support thread under "v1/access/cats/support": its pages (newest page
// first, then "before" and "after" a message), sending with an idempotent
// request id and an optional JPEG attachment, the read marker, attachments
// and the unread count. Every account's thread starts with a greeting, and
// every message the user sends gets an automatic answer a few seconds later,
// so the unread poll and its notification can be seen working. Real answers
// from a person (a support console) would be added here.

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "devservice/routes/route_group.hpp"

namespace qm::devservice {

class SupportRoutes final : public RouteGroup {
public:
    static constexpr std::size_t pageSize = 20;
    // Seconds before the automatic answer shows.
    static constexpr double answerDelay = 4;

    explicit SupportRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;
    void forget(const std::string& accountID) override;

private:
    struct Message {
        std::string id;
        std::string sender;  // "user" or "support"
        std::string name;
        std::string text;
        std::string image;  // JPEG bytes; empty: none
        Date at;
        std::string requestID;
    };
    struct Thread {
        std::vector<Message> messages;  // oldest first; some may lie in the future (answers to come)
        std::string readUpTo;
    };

    std::optional<std::string> account(const ReceivedRequest& request);
    Thread& thread(const std::string& accountID);  // under mutex_
    // The messages whose time has come.
    std::vector<const Message*> shown(const Thread& thread) const;  // under mutex_
    json::Json messageJson(const Message& message) const;

    FakeReply page(const ReceivedRequest& request);
    FakeReply send(const ReceivedRequest& request);
    FakeReply read(const ReceivedRequest& request);
    FakeReply unread(const ReceivedRequest& request);
    FakeReply image(const ReceivedRequest& request);

    ServiceContext& context_;
    std::mutex mutex_;
    std::map<std::string, Thread> threads_;
    std::uint64_t nextMessage_ = 1;
};

}  // namespace qm::devservice
