#pragma once

// The product's web pages that the app opens in the browser, served at the
// web host the run folder names (the pinned entry point's address): the
// privacy page and the web account page the app's personal link opens (its
// bonus section goes here with the billing screens). A browser does not
// trust the run's certificate authority, so it warns before it shows them.

#include "devservice/routes/route_group.hpp"

namespace qm::devservice {

class WebRoutes final : public RouteGroup {
public:
    explicit WebRoutes(ServiceContext& context) : context_(context) {}
    void install(test::FakeControlPlane& plane) override;

private:
    ServiceContext& context_;
};

}  // namespace qm::devservice
