/*
 * Runs a real keyring daemon on a private bus and talks to it with plain sd-bus calls, so a test
 * can lock it or read a stored secret by a second path. The constructor prepares folders,
 * environment and password pipe, spawns the daemon, then polls until the service has a default
 * collection; only then does the object count as available. Each later request opens its own
 * connection, which closes when the request returns. Failed bus calls end in a null pointer, an
 * empty string, false or no value.
 */
#include "tests/support/gnome_keyring.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "tests/support/wait.hpp"

namespace qm::test {
namespace {

constexpr const char* service = "org.freedesktop.secrets";
constexpr const char* servicePath = "/org/freedesktop/secrets";
constexpr const char* serviceInterface = "org.freedesktop.Secret.Service";

struct BusDeleter {
    void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageDeleter {
    void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};
using Bus = std::unique_ptr<sd_bus, BusDeleter>;
using Message = std::unique_ptr<sd_bus_message, MessageDeleter>;

// Null on failure. The address and the bus-client flag must be set before sd_bus_start; the flag
// makes sd-bus send the Hello that a message bus wants before other calls.
Bus connect(const std::string& address) {
    sd_bus* bus = nullptr;
    if (sd_bus_new(&bus) < 0) return nullptr;
    // Owned from here on, so the early return below also releases the bus.
    Bus owned(bus);
    if (sd_bus_set_address(bus, address.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 || sd_bus_start(bus) < 0) {
        return nullptr;
    }
    return owned;
}

// The reply of a call, or none on any error.
Message call(sd_bus* bus, sd_bus_message* message) {
    sd_bus_message* reply = nullptr;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    // The timeout is in microseconds, so a call waits five seconds at most.
    const int result = sd_bus_call(bus, message, 5'000'000, &error, &reply);
    sd_bus_error_free(&error);
    if (result < 0) return nullptr;
    return Message(reply);
}

// Empty when the call fails. The Secret Service answers "/" for an alias that is not set, so a
// result that is not empty does not yet prove there is a collection.
std::string defaultCollection(sd_bus* bus) {
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus, &message, service, servicePath, serviceInterface, "ReadAlias") < 0) return {};
    Message owned(message);
    sd_bus_message_append(message, "s", "default");
    auto reply = call(bus, message);
    const char* path = nullptr;
    if (!reply || sd_bus_message_read(reply.get(), "o", &path) < 0) return {};
    // The path points into the reply; it is copied into the returned string before the reply is
    // released.
    return path;
}

}  // namespace

GnomeKeyring::GnomeKeyring() {
    if (!bus_.available() || ::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) return;
    const auto data = bus_.folder() / "data";
    const auto runtime = bus_.folder() / "runtime";
    std::filesystem::create_directories(data);
    std::filesystem::create_directories(runtime);
    ::chmod(runtime.c_str(), 0700);

    // The login keyring's password comes on standard input.
    int password[2];
    // O_CLOEXEC keeps both pipe ends out of the daemon except the copy that dup2 puts on its
    // standard input. With the write end inherited, the daemon would never see the end of its
    // input.
    if (::pipe2(password, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, password[0], STDIN_FILENO);
    // This is the daemon's whole environment; nothing is inherited from the test. The pointers in
    // envp lead into these strings, so the vector has to outlive the spawn.
    const std::vector<std::string> environment{
        "PATH=/usr/bin:/bin",
        "HOME=" + bus_.folder().string(),
        "XDG_DATA_HOME=" + data.string(),
        "XDG_RUNTIME_DIR=" + runtime.string(),
        "DBUS_SESSION_BUS_ADDRESS=" + bus_.address(),
    };
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    // In the foreground the daemon stays the process that was spawned, so the destructor's signal
    // reaches it.
    const char* arguments[] = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets", nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/usr/bin/gnome-keyring-daemon", &actions, nullptr,
                                      const_cast<char* const*>(arguments), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(password[0]);
    if (spawned != 0) {
        ::close(password[1]);
        return;
    }
    // Stored before the steps that can still fail, so the destructor stops the daemon after an
    // early return too.
    daemon_ = pid;
    static constexpr char secret[] = "quillmere-test-keyring";
    // sizeof counts the closing zero byte, which is not part of the password.
    const bool written = ::write(password[1], secret, sizeof secret - 1) == static_cast<ssize_t>(sizeof secret - 1);
    ::close(password[1]);
    if (!written) return;

    auto bus = connect(bus_.address());
    if (!bus) return;
    // Looking for "/collection/" rules out both the empty string of a failed call and the "/" of
    // an unset alias.
    available_ = waitUntil([&] { return defaultCollection(bus.get()).find("/collection/") != std::string::npos; });
}

// The check matters: kill with -1 would signal every process the user may signal. This body runs
// before bus_ is destroyed, so the daemon has been waited for before its bus goes.
GnomeKeyring::~GnomeKeyring() {
    if (daemon_ > 0) {
        ::kill(daemon_, SIGTERM);
        ::waitpid(daemon_, nullptr, 0);
    }
}

bool GnomeKeyring::lockAll() {
    auto bus = connect(bus_.address());
    if (!bus) return false;
    const std::string collection = defaultCollection(bus.get());
    sd_bus_message* message = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &message, service, servicePath, serviceInterface, "Lock") < 0) {
        return false;
    }
    Message owned(message);
    // An array is appended as its count and then its elements, here one object path.
    sd_bus_message_append(message, "ao", 1, collection.c_str());
    return call(bus.get(), message) != nullptr;
}

// All three calls share one connection, because a session belongs to the client that opened it and
// ends when that client disconnects.
std::optional<Bytes> GnomeKeyring::plainSecret(const std::string& attribute, const std::string& value) {
    auto bus = connect(bus_.address());
    if (!bus) return std::nullopt;
    sd_bus_message* open = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &open, service, servicePath, serviceInterface, "OpenSession") < 0) {
        return std::nullopt;
    }
    Message openOwned(open);
    sd_bus_message_append(open, "sv", "plain", "s", "");
    auto opened = call(bus.get(), open);
    const char* session = nullptr;
    // The reply is a variant and then the session's path; the variant must be skipped to reach the
    // path.
    if (!opened || sd_bus_message_skip(opened.get(), "v") < 0 || sd_bus_message_read(opened.get(), "o", &session) < 0) {
        return std::nullopt;
    }
    const std::string sessionPath = session;

    sd_bus_message* search = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &search, service, servicePath, serviceInterface, "SearchItems") < 0) {
        return std::nullopt;
    }
    Message searchOwned(search);
    sd_bus_message_append(search, "a{ss}", 1, attribute.c_str(), value.c_str());
    auto found = call(bus.get(), search);
    const char* item = nullptr;
    // SearchItems answers with two arrays, unlocked items first. Only the first is entered, so a
    // locked item counts as not found; the read gives 0 when the array is empty, hence "<= 0".
    if (!found || sd_bus_message_enter_container(found.get(), 'a', "o") < 0 ||
        sd_bus_message_read(found.get(), "o", &item) <= 0) {
        return std::nullopt;
    }
    const std::string itemPath = item;

    sd_bus_message* get = nullptr;
    if (sd_bus_message_new_method_call(bus.get(), &get, service, itemPath.c_str(), "org.freedesktop.Secret.Item",
                                       "GetSecret") < 0) {
        return std::nullopt;
    }
    Message getOwned(get);
    sd_bus_message_append(get, "o", sessionPath.c_str());
    auto reply = call(bus.get(), get);
    const void* data = nullptr;
    size_t size = 0;
    // The secret is a struct of session, parameters, value and content type; the first two are
    // skipped to get to the value.
    if (!reply || sd_bus_message_enter_container(reply.get(), 'r', "oayays") < 0 ||
        sd_bus_message_skip(reply.get(), "oay") < 0 || sd_bus_message_read_array(reply.get(), 'y', &data, &size) < 0) {
        return std::nullopt;
    }
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    // An empty secret gives empty Bytes, which differs from the nullopt of a failure. The bytes
    // are copied because they lie in the reply.
    return size ? Bytes(bytes, bytes + size) : Bytes();
}

}  // namespace qm::test
