/*
 * Installs a package that arrives as an open descriptor, measuring it against a manifest whose
 * signature is checked first. installCheckedUpdate() hashes the bytes while copying them into a
 * private folder, and from then on just that copy is inspected and installed, so later changes to
 * the original file have no effect. External programs run through HelperSystem::run, whose
 * signature runProgram() matches. A refusal at any step is an exception, and unwinding removes the
 * folder.
 */
#include "platform/update/update_helper.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include "platform/core/json_codec.hpp"

extern char** environ;

namespace qm::update {
namespace {

// A folder of our own (0700) for the copy; removed with it at the end.
class PrivateFolder {
public:
    // mkdtemp() replaces the six X's in place and creates the folder with mode 0700, so the
    // pattern must be a mutable string and holds the real name afterwards.
    explicit PrivateFolder(const std::filesystem::path& root) {
        std::string pattern = (root / "quillmere-update.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
        path_ = pattern;
    }
    ~PrivateFolder() {
        // The error_code overload keeps a filesystem error from throwing out of the destructor,
        // which would end the program.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The descriptor must be an open, readable regular file; it is read from its start.
void requirePackageDescriptor(int descriptor) {
    struct stat status {};
    if (descriptor < 0 || ::fstat(descriptor, &status) != 0) {
        throw std::runtime_error("the package descriptor is not open");
    }
    if (!S_ISREG(status.st_mode)) throw std::runtime_error("the package descriptor is not a regular file");
    const int flags = ::fcntl(descriptor, F_GETFL);
    // The access mode is a value under O_ACCMODE, not a single bit, hence mask and compare; O_RDWR
    // passes too.
    if (flags < 0 || (flags & O_ACCMODE) == O_WRONLY) throw std::runtime_error("the package descriptor is not readable");
    // The offset belongs to the open file and is shared with whoever passed the descriptor, so it
    // may stand anywhere; without the rewind the copy could begin mid-file.
    if (::lseek(descriptor, 0, SEEK_SET) != 0) throw std::runtime_error("the package descriptor cannot be read from its start");
}

// Copies the package into `target` while checking it; throws on any refusal.
void copyChecked(int descriptor, const std::filesystem::path& target, const UpdateManifest& manifest) {
    const int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) throw std::system_error(errno, std::generic_category(), "creating the package copy");
    PackageDigest digest(manifest);
    std::uint8_t buffer[64 * 1024];
    try {
        for (;;) {
            const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category(), "reading the package");
            if (got == 0) break;
            // Counted before written: a piece that would pass the signed size throws here, so the
            // copy never grows beyond manifest.size.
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

// dpkg-deb ends the value with a newline, which would break the caller's exact comparison:
// "1.4.0-1\n" comes back as "1.4.0-1".
std::string field(const HelperSystem& system, const std::filesystem::path& package, const char* name) {
    std::string value;
    if (system.run({"/usr/bin/dpkg-deb", "--field", package.string(), name}, &value) != 0) {
        throw std::runtime_error("the package cannot be read");
    }
    while (!value.empty() && (value.back() == '\n' || value.back() == '\r')) value.pop_back();
    return value;
}

}  // namespace

void installCheckedUpdate(const HelperRequest& request, const Bytes& publicKey, const RunningVersion& installed,
                          const HelperSystem& system) {
    requirePackageDescriptor(request.packageDescriptor);
    const json::Json envelope{{"manifest", request.manifestBase64}, {"signature", request.signatureBase64}};
    const UpdateManifest manifest = verifySignedManifest(envelope.dump(), publicKey);
    requireNewer(manifest, installed);

    // Made after the signature and version checks, so a refused manifest creates nothing on disk.
    // It must outlive the apt-get run, as its destructor deletes the package.
    PrivateFolder folder(system.workRoot);
    const auto package = folder.path() / "quillmere.deb";
    copyChecked(request.packageDescriptor, package, manifest);
    if (field(system, package, "Package") != "quillmere") throw std::runtime_error("the package is not Quillmere's");
    // requireNewer() judged the manifest's version; equality here carries that verdict over to the
    // file that gets installed.
    if (field(system, package, "Version") != manifest.version) {
        throw std::runtime_error("the package's version is not the signed one");
    }
    if (system.run({"/usr/bin/apt-get", "install", "--yes", "--no-install-recommends", package.string()}, nullptr) !=
        0) {
        throw std::runtime_error("the package manager could not install the update");
    }
}

int runProgram(const std::vector<std::string>& argv, std::string* output) {
    int pipeFds[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output) {
        if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return -1;
        }
        // Both pipe ends are close-on-exec, but the duplicate made as standard output is not, so
        // the child keeps just that one.
        posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    }
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    // Replaces the caller's environment entirely. The noninteractive setting matters because
    // standard input is /dev/null and no question could be answered.
    std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DEBIAN_FRONTEND=noninteractive",
                                         "LC_ALL=C"};
    std::vector<char*> env;
    for (auto& entry : environment) env.push_back(entry.data());
    env.push_back(nullptr);
    pid_t child = -1;
    // posix_spawn() does no PATH search, so argv must not be empty and its first entry must be a
    // path.
    const int spawned = ::posix_spawn(&child, args[0], &actions, nullptr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end has to go first: while it is open, the read loop would never see end
    // of file.
    if (output) {
        ::close(pipeFds[1]);
        if (spawned == 0) {
            char buffer[4096];
            ssize_t got = 0;
            while ((got = ::read(pipeFds[0], buffer, sizeof buffer)) > 0) {
                // Past 64 KiB the output is still read but dropped, since a child facing a full
                // pipe would block and never exit.
                if (output->size() < 65536) output->append(buffer, static_cast<std::size_t>(got));
            }
        }
        ::close(pipeFds[0]);
    }
    if (spawned != 0) return -1;
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal gives -1, the same as a failed start.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace qm::update
