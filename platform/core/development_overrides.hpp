#pragma once

// What a development build lets its environment change about whom the app
// trusts and where its service is: the resources (with "Control.json", the
// catalog key and the pins), extra trust anchors, and the hosts the build
// names. scripts/run writes them into the run folder's app.env for the
// development service. An installed build (QUILLMERE_DEVELOPMENT_BUILD off)
// reads none of them: its trust comes only from what it was built and
// installed with. The place overrides (QUILLMERE_HOME, FERROWIN_STATE_DIR,
// FERROWIN_SOCKET) are not among them; they work in every build.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

struct DevelopmentOverrides {
    // QUILLMERE_RESOURCES: the resource directory in place of share/quillmere
    // beside the executable.
    std::optional<std::filesystem::path> resources;
    // QUILLMERE_TRUST_ANCHORS: a PEM bundle trusted besides the machine's
    // roots wherever no certificate is pinned.
    std::optional<std::filesystem::path> trustAnchors;
    // QUILLMERE_WEB_HOST: the product's web host (its pages).
    std::optional<std::string> webHost;
    // QUILLMERE_FALLBACK_HOST: the control plane's built-in numeric entry
    // host, which community requests leave out.
    std::optional<std::string> fallbackHost;
    // QUILLMERE_UPDATE_FEED and QUILLMERE_UPDATE_KEY: the update feed and the
    // key its releases are signed with, for the self-updater to come.
    std::optional<std::string> updateFeed;
    std::optional<std::string> updateKey;

    // The environment variable of each override, in the order above.
    static constexpr std::string_view resourcesVariable = "QUILLMERE_RESOURCES";
    static constexpr std::string_view trustAnchorsVariable = "QUILLMERE_TRUST_ANCHORS";
    static constexpr std::string_view webHostVariable = "QUILLMERE_WEB_HOST";
    static constexpr std::string_view fallbackHostVariable = "QUILLMERE_FALLBACK_HOST";
    static constexpr std::string_view updateFeedVariable = "QUILLMERE_UPDATE_FEED";
    static constexpr std::string_view updateKeyVariable = "QUILLMERE_UPDATE_KEY";

    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;

    // The overrides `lookup` gives, when `developmentBuild`; none otherwise.
    // Empty values are no override; the paths must be absolute (a relative
    // one would depend on the working directory) and are left out otherwise.
    static DevelopmentOverrides read(bool developmentBuild, const Lookup& lookup);
    // read() over this process's environment, for this build.
    static DevelopmentOverrides fromEnvironment();

    bool empty() const;
};

}  // namespace qm
