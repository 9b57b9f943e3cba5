#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/process_identity.hpp"

namespace qm {
namespace {

// Unsets the variables for the test's span and puts them back afterwards.
class UnsetEnvironment {
public:
    explicit UnsetEnvironment(std::vector<std::string> names) {
        for (auto& name : names) {
            const char* value = std::getenv(name.c_str());
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            ::unsetenv(name.c_str());
        }
    }
    ~UnsetEnvironment() {
        for (const auto& [name, value] : saved_) {
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// Without HOME, the places come from the password database's home, never from
// a folder every user may write to.
TEST(Places, WithoutHomeTheyFollowThePasswordDatabase) {
    const passwd* entry = ::getpwuid(::geteuid());
    if (!entry || !entry->pw_dir || entry->pw_dir[0] != '/') GTEST_SKIP() << "this user has no home entry";
    const std::filesystem::path home(entry->pw_dir);
    UnsetEnvironment unset({"HOME", "QUILLMERE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"});
    for (const char* value : {static_cast<const char*>(nullptr), "", "relative/home"}) {
        if (value) ::setenv("HOME", value, 1);
        const auto places = Places::forRole(ProcessRole::app);
        EXPECT_EQ(places.defaultsFile, home / ".config/quillmere/defaults.json");
        EXPECT_EQ(places.keychainDirectory, home / ".local/share/quillmere/keychain");
        EXPECT_EQ(places.cachesDirectory, home / ".cache");
    }
}

}  // namespace
}  // namespace qm
