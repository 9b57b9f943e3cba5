// quillmere-update-helper: installs a downloaded update of Quillmere as root.
// The app starts it through polkit (pkexec, action com.quillmere.update) as
//
//     quillmere-update-helper MANIFEST SIGNATURE < package
//
// with the signed manifest and its signature (Base64, as the feed gave them)
// as arguments and the package as its standard input: an open file, never a
// path that could be swapped under it. It trusts nothing the app checked:
// it verifies the signature with the key built into it, refuses a build that
// is not newer than its own (the installed one: it ships in the same
// package), copies the package into a root-only folder while checking its
// size and SHA-256, checks that it is a Quillmere package, and only then
// hands it to the package manager. No shell is run; exit status 0 when
// installed, 1 with a line on standard error otherwise.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/build_info.hpp"
#include "platform/core/bytes.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/update/update_manifest.hpp"

extern char** environ;

namespace {

std::int64_t ownBuild() {
    const auto keys = qm::buildinfo::infoKeys();
    const auto found = keys.find("CFBundleVersion");
    if (found == keys.end()) return 0;
    std::int64_t value = 0;
    const auto& text = found->second;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size() ? value : 0;
}

// Runs `argv` (no shell) with a plain environment; its standard output into
// `output` when given. Its exit status, or -1.
int run(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                         "LC_ALL=C"};
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    if (output) {
        ::close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0 && output->size() < 65536) {
                output->append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A root-only folder of our own for the copy; removed with it at the end.
class PrivateFolder {
public:
    PrivateFolder() {
        std::string pattern = "/var/tmp/quillmere-update.XXXXXX";
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~PrivateFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Copies standard input into `target` while checking it; throws on any refusal.
void copyChecked(const std::filesystem::path& target, const qm::UpdateManifest& manifest) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) throw std::system_error(errno, std::generic_category(), "creating the package copy");
    qm::update::PackageDigest digest(manifest);
    std::uint8_t buffer[64 * 1024];
    try {
        for (;;) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), "reading the package");
            if (got == 0) break;
            digest.add(buffer, static_cast<std::size_t>(got));
            for (ssize_t written = 0; written < got;) {
                const ssize_t put = ::write(out, buffer + written, static_cast<std::size_t>(got - written));
                if (put < 0 && errno == EINTR) continue;
                if (put < 0) throw std::system_error(errno, std::generic_category(), "writing the package copy");
                written += put;
            }
        }
        digest.finish();
        if (::fsync(out) != 0) throw std::system_error(errno, std::generic_category(), "writing the package copy");
    } catch (...) {
        ::close(out);
        throw;
    }
    ::close(out);
}

}  // namespace

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillmere-update-helper MANIFEST SIGNATURE < package\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "quillmere-update-helper: must run as root (through polkit)\n");
        return 1;
    }
    ::umask(077);
    try {
        const auto publicKey = qm::base64::decode(QUILLMERE_UPDATE_PUBLIC_KEY);
        if (!publicKey) throw std::runtime_error("the built-in update key is not Base64");
        qm::json::Json envelope{{"manifest", argv[1]}, {"signature", argv[2]}};
        const qm::UpdateManifest manifest = qm::update::verifySignedManifest(envelope.dump(), *publicKey);
        qm::update::requireNewer(manifest, ownBuild());

        PrivateFolder folder;
        const auto package = folder.path() / "quillmere.deb";
        copyChecked(package, manifest);

        std::string name;
        if (run({"/usr/bin/dpkg-deb", "--field", package.string(), "Package"}, &name) != 0 ||
            name != "quillmere\n") {
            throw std::runtime_error("the package is not Quillmere's");
        }
        if (run({"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends", package.string()}, nullptr) !=
            0) {
            throw std::runtime_error("the package manager could not install the update");
        }
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmere-update-helper: %s\n", error.what());
        return 1;
    }
}
