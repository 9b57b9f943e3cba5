#pragma once

// The community routes under "v1/access/cats/": the feed with its
// categories and paging, publishing, photos, likes, deletion, comments,
// profiles and avatars, hidden authors and reports, over the seeded
// CommunityStore. Every request needs a device the service knows; a device's
// account gets its profile on first use.

#include "devservice/community/community_store.hpp"
#include "devservice/routes/route_group.hpp"

namespace qm::devservice {

class CommunityRoutes final : public RouteGroup {
public:
    static constexpr std::string_view base = "/v1/access/cats/";

    CommunityRoutes(ServiceContext& context, CommunityStore& store) : context_(context), store_(store) {}
    void install(test::FakeControlPlane& plane) override;
    void forget(const std::string& accountID) override { store_.forget(accountID); }

private:
    // The account of the request's bearer token, its profile made on first use.
    std::optional<std::string> viewer(const ReceivedRequest& request);

    FakeReply posts(const ReceivedRequest& request);
    FakeReply onePost(const ReceivedRequest& request);
    FakeReply comment(const ReceivedRequest& request);
    FakeReply profile(const ReceivedRequest& request);
    FakeReply avatarUpload(const ReceivedRequest& request, bool remove);
    FakeReply avatar(const ReceivedRequest& request);
    FakeReply block(const ReceivedRequest& request);
    FakeReply report(const ReceivedRequest& request);

    ServiceContext& context_;
    CommunityStore& store_;
};

}  // namespace qm::devservice
