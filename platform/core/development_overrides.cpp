/*
 * Gathers the development overrides through a lookup function, which fromEnvironment binds to the
 * process environment. The build flag is tested before the first lookup, so with it off the result
 * is empty whatever the environment holds. A value that is refused ends up unset without an error,
 * just like a missing variable.
 */
#include "platform/core/development_overrides.hpp"

#include <cstdlib>

#include "platform/core/build_info.hpp"

namespace qm {

DevelopmentOverrides DevelopmentOverrides::read(bool developmentBuild, const Lookup& lookup) {
    DevelopmentOverrides overrides;
    if (!developmentBuild) return overrides;
    const auto text = [&](std::string_view name) -> std::optional<std::string> {
        auto value = lookup(name);
        if (!value || value->empty()) return std::nullopt;
        return value;
    };
    const auto path = [&](std::string_view name) -> std::optional<std::filesystem::path> {
        auto value = text(name);
        if (!value) return std::nullopt;
        std::filesystem::path result(*value);
        if (!result.is_absolute()) return std::nullopt;
        return result;
    };
    overrides.resources = path(resourcesVariable);
    overrides.trustAnchors = path(trustAnchorsVariable);
    overrides.webHost = text(webHostVariable);
    overrides.fallbackHost = text(fallbackHostVariable);
    overrides.updateFeed = text(updateFeedVariable);
    overrides.updateKey = text(updateKeyVariable);
    return overrides;
}

DevelopmentOverrides DevelopmentOverrides::fromEnvironment() {
    return read(buildinfo::developmentBuild(), [](std::string_view name) -> std::optional<std::string> {
        // getenv needs a terminated string, which a string_view does not promise, hence the copy.
        const char* value = std::getenv(std::string(name).c_str());
        if (!value) return std::nullopt;
        return std::string(value);
    });
}

// Names each field by hand, so a new override has to be added here as well as in read().
bool DevelopmentOverrides::empty() const {
    return !resources && !trustAnchors && !webHost && !fallbackHost && !updateFeed && !updateKey;
}

}  // namespace qm
