// The app's one community model: made by AppContext over the community
// routine the screens share, so its photos go through the app's photo cache.
#include <gtest/gtest.h>

#include "app/community/model/pim_api.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "tests/app/support/view_fixture.hpp"

namespace qm {
namespace {

TEST(PimCommunityModelInTheApp, TheAppContextHoldsOneOverItsRoutineAndPhotoCache) {
    test::ViewFixture view;
    PimCommunityModel* community = view.app().communityModel();
    ASSERT_TRUE(community);
    EXPECT_EQ(view.app().property("communityModel").value<PimCommunityModel*>(), community);
    EXPECT_EQ(community->api().path(), "v1/access/cats/");
    EXPECT_EQ(community->api().services().imageCache, view.app().photoCache());
    EXPECT_EQ(&community->remotePhotos()->api().services(), &community->api().services());
}

}  // namespace
}  // namespace qm
