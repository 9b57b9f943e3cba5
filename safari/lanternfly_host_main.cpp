// lanternfly-host [plug-in path]: serves the browser handler's plug-in on
// standard input and output. Without a path the plug-in is looked for beside
// the executable, then in ../lib/quillmere/.

#include <dlfcn.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "safari/lanternfly_host.hpp"

namespace {

std::filesystem::path pluginPath(int argc, char* argv[]) {
    if (argc > 1) return argv[1];
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error).parent_path();
    for (const auto& candidate : {self / "liblanternfly.so", self / ".." / "lib" / "quillmere" / "liblanternfly.so"}) {
        if (std::filesystem::exists(candidate, error)) return candidate;
    }
    return self / "liblanternfly.so";
}

}  // namespace

int main(int argc, char* argv[]) {
    std::signal(SIGPIPE, SIG_IGN);
    const auto path = pluginPath(argc, argv);
    void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        std::fprintf(stderr, "lanternfly-host: cannot load %s: %s\n", path.c_str(), dlerror());
        return 1;
    }
    qm::LanternflyHost::Plugin plugin;
    plugin.load = reinterpret_cast<decltype(plugin.load)>(dlsym(library, "lanternfly_load"));
    plugin.beginRequest = reinterpret_cast<decltype(plugin.beginRequest)>(dlsym(library, "lanternfly_begin_request"));
    if (!plugin.load || !plugin.beginRequest) {
        std::fprintf(stderr, "lanternfly-host: %s is not the browser handler's plug-in\n", path.c_str());
        return 1;
    }
    qm::LanternflyHost host(plugin, STDIN_FILENO, STDOUT_FILENO);
    const bool served = host.run();
    std::fflush(stderr);
    // A lookup thread of the plug-in may still block in the system's
    // resolver: leave without unloading it or running static destructors.
    _exit(served ? 0 : 1);
}
