#include "tests/support/virtual_display.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

extern char** environ;

namespace qm::test {

VirtualDisplay::VirtualDisplay() {
    int pipe[2];
    if (::pipe2(pipe, O_CLOEXEC) != 0) return;
    // Only the write end goes to the server, under a descriptor it is told.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    constexpr int childEnd = 3;
    if (pipe[1] == childEnd) {
        // dup2 onto itself would keep close-on-exec.
        const int moved = ::fcntl(pipe[1], F_DUPFD_CLOEXEC, childEnd + 1);
        ::close(pipe[1]);
        pipe[1] = moved;
    }
    posix_spawn_file_actions_adddup2(&actions, pipe[1], childEnd);
    const std::string descriptor = std::to_string(childEnd);
    const char* arguments[] = {"Xvfb",      "-displayfd", descriptor.c_str(), "-screen", "0", "1280x800x24",
                               "-nolisten", "tcp",        "-noreset",         nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char* const*>(arguments), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe[1]);
    if (spawned != 0) {
        ::close(pipe[0]);
        return;
    }
    server_ = pid;
    // The server writes its display number and a newline once it is ready.
    std::string number;
    pollfd entry{pipe[0], POLLIN, 0};
    while (::poll(&entry, 1, 10000) > 0) {
        char c = 0;
        if (::read(pipe[0], &c, 1) != 1 || c == '\n') break;
        number.push_back(c);
    }
    ::close(pipe[0]);
    if (!number.empty()) name_ = ":" + number;
}

VirtualDisplay::~VirtualDisplay() {
    if (server_ > 0) {
        ::kill(server_, SIGTERM);
        ::waitpid(server_, nullptr, 0);
    }
}

}  // namespace qm::test
