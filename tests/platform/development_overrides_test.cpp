/*
 * Checks which environment values may override the built-in setup, and that they reach the process
 * identity. A map stands in for the real environment: lookupIn wraps it as the lookup function
 * that DevelopmentOverrides::read takes. The same full map is read once as an installed build and
 * once as a development build, so only the flag can explain the different results.
 */
#include <gtest/gtest.h>

#include <map>

#include "platform/core/development_overrides.hpp"
#include "platform/core/process_identity.hpp"

namespace qm {
namespace {

using Environment = std::map<std::string, std::string, std::less<>>;

// The lookup refers to the map without copying it, so the map must outlive the lookup. A
// temporary, as in lookupIn({}), lasts until the end of the full expression, which covers the read
// call.
DevelopmentOverrides::Lookup lookupIn(const Environment& environment) {
    return [&environment](std::string_view name) -> std::optional<std::string> {
        // The std::less<> comparator lets find take the string_view without building a string.
        const auto found = environment.find(name);
        if (found == environment.end()) return std::nullopt;
        return found->second;
    };
}

// No two values are alike, so a value stored in the wrong field would show.
const Environment everyOverride = {
    {"QUILLMERE_RESOURCES", "/run/dev/resources"},
    {"QUILLMERE_TRUST_ANCHORS", "/run/dev/trust-anchors.pem"},
    {"QUILLMERE_WEB_HOST", "127.0.0.1:4443"},
    {"QUILLMERE_FALLBACK_HOST", "127.0.0.2"},
    {"QUILLMERE_UPDATE_FEED", "https://127.0.0.1:4443/appcast.xml"},
    {"QUILLMERE_UPDATE_KEY", "a2V5"},
};

// An installed build's trust and service are what it was built with, whatever
// its environment says.
TEST(DevelopmentOverrides, AnInstalledBuildReadsNone) {
    const auto overrides = DevelopmentOverrides::read(false, lookupIn(everyOverride));
    EXPECT_TRUE(overrides.empty());
    const auto identity = ProcessIdentity::standard(ProcessRole::app, overrides);
    EXPECT_NE(identity.resourceDirectory, "/run/dev/resources");
    // Only the last path component is compared, since the directory before it depends on where the
    // test program lies.
    EXPECT_EQ(identity.resourceDirectory.filename(), "quillmere") << "share/quillmere beside the program";
}

TEST(DevelopmentOverrides, ADevelopmentBuildReadsEachOne) {
    const auto overrides = DevelopmentOverrides::read(true, lookupIn(everyOverride));
    EXPECT_EQ(overrides.resources, std::filesystem::path("/run/dev/resources"));
    EXPECT_EQ(overrides.trustAnchors, std::filesystem::path("/run/dev/trust-anchors.pem"));
    EXPECT_EQ(overrides.webHost, "127.0.0.1:4443");
    EXPECT_EQ(overrides.fallbackHost, "127.0.0.2");
    EXPECT_EQ(overrides.updateFeed, "https://127.0.0.1:4443/appcast.xml");
    EXPECT_EQ(overrides.updateKey, "a2V5");
    const auto identity = ProcessIdentity::standard(ProcessRole::app, overrides);
    EXPECT_EQ(identity.resourceDirectory, "/run/dev/resources");
    // The identity carries the overrides along, so later code can read them from there.
    EXPECT_EQ(identity.development.webHost, "127.0.0.1:4443");
}

// Empty values override nothing, and a relative path, which would depend on
// the working directory, is no override either.
TEST(DevelopmentOverrides, EmptyValuesAndRelativePathsAreNoOverride) {
    const Environment environment = {
        {"QUILLMERE_RESOURCES", "resources"},
        {"QUILLMERE_TRUST_ANCHORS", "./trust-anchors.pem"},
        {"QUILLMERE_WEB_HOST", ""},
        {"QUILLMERE_FALLBACK_HOST", ""},
    };
    // These variables are set but unusable, whereas the next line covers variables that are not
    // set at all.
    EXPECT_TRUE(DevelopmentOverrides::read(true, lookupIn(environment)).empty());
    EXPECT_TRUE(DevelopmentOverrides::read(true, lookupIn({})).empty());
}

}  // namespace
}  // namespace qm
