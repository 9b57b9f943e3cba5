// One end-to-end exchange in a real browser: headless Chromium with a fresh
// profile loads a tiny test extension (its id fixed by the "key" in its
// manifest), finds our host through a manifest written from the same
// template as the installed one, and the extension reports the host's reply
// to a loopback listener of the test. Skipped where Chromium is not installed.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "platform/core/bytes.hpp"
#include "platform/crypto/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

constexpr const char* chromium = "/usr/bin/chromium";

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
    }
    return text;
}

// A new RSA key's public half as DER SubjectPublicKeyInfo: the extension's
// "key", from which the browser derives its id.
Bytes newExtensionKey() {
    EVP_PKEY* key = EVP_RSA_gen(2048);
    EXPECT_NE(key, nullptr);
    unsigned char* der = nullptr;
    const int length = i2d_PUBKEY(key, &der);
    Bytes bytes(der, der + length);
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return bytes;
}

// The browser's id of an extension: the first 16 bytes of the key's SHA-256,
// each hex digit written as a letter from "a" to "p".
std::string extensionId(const Bytes& key) {
    const auto digest = sha256(key);
    std::string id;
    for (std::size_t i = 0; i < 16; ++i) {
        id.push_back(static_cast<char>('a' + (digest[i] >> 4)));
        id.push_back(static_cast<char>('a' + (digest[i] & 0x0F)));
    }
    return id;
}

std::string base64(const Bytes& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                       static_cast<int>(bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

// A loopback listener that takes one HTTP request and returns its body.
class ReportListener {
public:
    ReportListener() {
        socket_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(listen(socket_, 4), 0);
        socklen_t length = sizeof address;
        getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~ReportListener() { close(socket_); }
    int port() const { return port_; }

    std::optional<std::string> body(std::chrono::seconds limit) {
        pollfd ready{socket_, POLLIN, 0};
        if (poll(&ready, 1, static_cast<int>(limit.count() * 1000)) <= 0) return std::nullopt;
        const int connection = accept4(socket_, nullptr, nullptr, SOCK_CLOEXEC);
        std::string request;
        char buffer[4096];
        for (;;) {
            const auto end = request.find("\r\n\r\n");
            if (end != std::string::npos) {
                const auto lengthAt = request.find("Content-Length: ");
                const std::size_t length =
                    lengthAt == std::string::npos ? 0 : std::stoul(request.substr(lengthAt + 16));
                if (request.size() >= end + 4 + length) {
                    const std::string answer =
                        "HTTP/1.1 204 No Content\r\nAccess-Control-Allow-Origin: *\r\nConnection: close\r\n\r\n";
                    (void)!write(connection, answer.data(), answer.size());
                    close(connection);
                    return request.substr(end + 4, length);
                }
            }
            pollfd data{connection, POLLIN, 0};
            if (poll(&data, 1, 10'000) <= 0) break;
            const ssize_t got = read(connection, buffer, sizeof buffer);
            if (got <= 0) break;
            request.append(buffer, static_cast<std::size_t>(got));
        }
        close(connection);
        return std::nullopt;
    }

private:
    int socket_ = -1;
    int port_ = 0;
};

TEST(ChromiumExtension, ReachesTheHostThroughTheInstalledManifestsTemplate) {
    if (!std::filesystem::exists(chromium)) GTEST_SKIP() << "Chromium is not installed";
    test::TempDir dir;
    ReportListener listener;

    const auto key = newExtensionKey();
    const auto id = extensionId(key);
    const auto extension = dir.path() / "extension";
    writeFile(extension / "manifest.json",
              R"({"manifest_version":3,"name":"Quillmere bridge test","version":"1.0","key":")" + base64(key) +
                  R"(","permissions":["nativeMessaging"],"host_permissions":["http://127.0.0.1/*"],)"
                  R"("background":{"service_worker":"background.js"}})");
    writeFile(extension / "background.js",
              "const REPORT_PORT = " + std::to_string(listener.port()) + ";\n" +
                  readFile(std::filesystem::path(QUILLMERE_SOURCE_DIR) / "tests/browser/extension/background.js"));

    // The user-level manifest of a profile lives in its own folder.
    const auto profile = dir.path() / "profile";
    auto manifest = readFile(std::filesystem::path(QUILLMERE_SOURCE_DIR) / "packaging/native-messaging/chromium.json.in");
    manifest = replaced(manifest, "@QUILLMERE_BRIDGE_PATH@", QUILLMERE_BRIDGE_WRAPPER);
    manifest = replaced(manifest, "@QUILLMERE_CHROMIUM_EXTENSION_ID@", id);
    writeFile(profile / "NativeMessagingHosts" / "com.quillmere.bridge.json", manifest);

    const pid_t browser = fork();
    if (browser == 0) {
        setpgid(0, 0);  // the browser and its helpers end together
        // The host inherits the browser's environment: an empty home of the test's.
        setenv("QUILLMERE_HOME", (dir.path() / "home").c_str(), 1);
        setenv("QUILLMERE_RESOURCES", (dir.path() / "resources").c_str(), 1);
        setenv("FERROWIN_SOCKET", (dir.path() / "no-daemon.sock").c_str(), 1);
        setenv("HOME", dir.path().c_str(), 1);
        const std::string userData = "--user-data-dir=" + profile.string();
        const std::string load = "--load-extension=" + extension.string();
        std::vector<const char*> args = {chromium, "--headless=new", "--disable-gpu", "--disable-quic",
                                         "--no-first-run", "--disable-background-networking",
                                         "--disable-component-update", "--disable-sync",
                                         "--disable-features=DisableLoadExtensionCommandLineSwitch",
                                         userData.c_str(), load.c_str()};
        if (geteuid() == 0) args.push_back("--no-sandbox");
        args.push_back("about:blank");
        args.push_back(nullptr);
        execv(chromium, const_cast<char* const*>(args.data()));
        _exit(127);
    }
    setpgid(browser, browser);
    const auto body = listener.body(std::chrono::seconds(90));
    kill(-browser, SIGTERM);
    int status = 0;
    waitpid(browser, &status, 0);

    ASSERT_TRUE(body) << "the extension reported nothing";
    EXPECT_EQ(*body, R"({"reply":{"ok":false,"error":"Открой Квиллмир и войди в аккаунт"}})");
}

}  // namespace
}  // namespace qm
