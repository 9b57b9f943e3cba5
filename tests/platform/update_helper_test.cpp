// The root helper's checks, run as any user with the package manager
// replaced by a recorder: a descriptor that is not a readable regular file,
// a manifest it cannot verify, an old version, a package that differs from
// the signed one or is not Quillmere's are refused before anything is
// installed, and its private copy is always removed.
#include "platform/update/update_helper.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "devservice/peers/test_pki.hpp"
#include "platform/core/osta_error.hpp"
#include "platform/crypto/sha256.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

// 70,003 bytes, more than 64 KiB, so a copy that stopped after one buffer of that size would come
// out short.
const std::string package = std::string(70000, 'q') + "deb";

// Size and hash are taken from the given bytes, so a test creates a mismatch by putting other
// bytes in the descriptor. Build 2 is above the installed build 1.
nlohmann::json manifestOf(const std::string& bytes, std::string version = "0.2.0-1") {
    return {{"version", version},
            {"build", 2},
            {"url", "https://updates.example/quillmere.deb"},
            {"size", bytes.size()},
            {"sha256", sha256Hex(std::string_view(bytes))}};
}

// Makes a regular file in memory without a path, so the helper can reach it through the descriptor
// alone. The caller closes it.
int memoryFile(const std::string& bytes) {
    const int fd = ::memfd_create("package", MFD_CLOEXEC);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    return fd;  // left at its end: the helper reads from the start
}

class UpdateHelperTest : public ::testing::Test {
protected:
    test::Ed25519KeyPair keys = test::Ed25519KeyPair::generate();
    test::TempDir work;
    update::HelperSystem system;
    std::vector<std::vector<std::string>> runs;
    std::string packageName = "quillmere";
    std::string packageVersion = "0.2.0-1";
    // What counts as installed: offers must be newer than 0.1.0-1.
    const update::RunningVersion installed{"0.1.0-1", 1};

    UpdateHelperTest() {
        system.workRoot = work.path();
        // Runs in place of a real command. A non-null output marks a query whose answer the helper
        // reads; the install call passes none.
        system.run = [this](const std::vector<std::string>& argv, std::string* output) {
            runs.push_back(argv);
            // The copy is complete and private while the package manager reads it.
            EXPECT_EQ(std::filesystem::file_size(argv.at(argv.size() - (output ? 2 : 1))), package.size());
            // Ends in a newline as a command's output does, so the helper has to strip it before
            // comparing.
            if (output) *output = (argv.back() == "Package" ? packageName : packageVersion) + "\n";
            return 0;
        };
    }

    update::HelperRequest request(const nlohmann::json& manifest, int descriptor) const {
        // Dumped once, so the text that is signed and the text that is sent are the same bytes;
        // the signature covers the text itself, not its Base64 form.
        const std::string text = manifest.dump();
        return {base64::encode(std::string_view(text)), base64::encode(keys.sign(text)), descriptor};
    }

    // The refusal's text ("(installed)" when there was none).
    std::string outcome(const update::HelperRequest& r) {
        try {
            update::installCheckedUpdate(r, keys.publicKey, installed, system);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(installed)";
    }

    bool installerRan() const {
        for (const auto& argv : runs) {
            // Looks for the installer by its path, because the queries with dpkg-deb are recorded
            // in the same list.
            if (argv.at(0) == "/usr/bin/apt-get") return true;
        }
        return false;
    }
    bool workIsEmpty() const { return std::filesystem::is_empty(work.path()); }
};

TEST_F(UpdateHelperTest, InstallsTheCheckedCopy) {
    const int fd = memoryFile(package);
    EXPECT_EQ(outcome(request(manifestOf(package), fd)), "(installed)");
    ::close(fd);
    // Two queries, for name and version, and then the installation, which must come last.
    ASSERT_EQ(runs.size(), 3u);
    EXPECT_EQ(runs[0].at(0), "/usr/bin/dpkg-deb");
    EXPECT_EQ(runs[2].at(0), "/usr/bin/apt-get");
    EXPECT_EQ(runs[2].at(1), "install");
    EXPECT_TRUE(workIsEmpty());
}

TEST_F(UpdateHelperTest, RefusesABadDescriptor) {
    const int directory = ::open(work.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    // The pipe has data waiting, so it is not refused merely for being empty.
    ASSERT_EQ(::write(pipeFds[1], package.data(), 100), 100);
    const auto writeOnlyPath = work.path() / "write-only";
    const int writeOnly = ::open(writeOnlyPath.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    // Made and closed after the others are open, so none of them can be given its number.
    const int closed = memoryFile(package);
    ::close(closed);
    const struct {
        const char* name;
        int descriptor;
    } cases[] = {{"none", -1}, {"closed", closed}, {"a directory", directory}, {"a pipe", pipeFds[0]},
                 {"write-only", writeOnly}};
    for (const auto& c : cases) {
        // Any refusal will do here; the text is left open.
        EXPECT_NE(outcome(request(manifestOf(package), c.descriptor)), "(installed)") << c.name;
    }
    // Not even a query may run, since there is no copy to ask about.
    EXPECT_TRUE(runs.empty());
    for (int fd : {directory, pipeFds[0], pipeFds[1], writeOnly}) ::close(fd);
    // This file was put in the work folder by the test itself and has to go before the folder is
    // checked.
    std::filesystem::remove(writeOnlyPath);
    EXPECT_TRUE(workIsEmpty());
}

TEST_F(UpdateHelperTest, RefusalsInstallNothing) {
    std::string changed = package;
    // One byte differs and the length stays the same, so only the hash can tell.
    changed[5] = 'x';
    // Signs the very same manifest text, so the key is all that is wrong in that case.
    const auto other = test::Ed25519KeyPair::generate();
    const std::string manifestText = manifestOf(package).dump();
    const struct {
        const char* name;
        update::HelperRequest request;
        std::string text;
    } cases[] = {
        {"another key's signature",
         {base64::encode(std::string_view(manifestText)), base64::encode(other.sign(manifestText)),
          memoryFile(package)},
         std::string(update::signatureText)},
        {"a changed package", request(manifestOf(package), memoryFile(changed)), std::string(update::digestText)},
        {"a short package", request(manifestOf(package), memoryFile(package.substr(1))),
         std::string(update::truncatedText)},
        {"a long package", request(manifestOf(package), memoryFile(package + "!")), std::string(update::tooLargeText)},
        {"the installed version", request(manifestOf(package, "0.1.0-1"), memoryFile(package)),
         std::string(update::sameVersionText)},
        {"an older version", request(manifestOf(package, "0.0.9-1"), memoryFile(package)),
         std::string(update::notNewerText)},
    };
    for (const auto& c : cases) {
        // The table opened a descriptor for each request; it is closed once its case is done.
        EXPECT_EQ(outcome(c.request), c.text) << c.name;
        ::close(c.request.packageDescriptor);
    }
    EXPECT_FALSE(installerRan());
    EXPECT_TRUE(workIsEmpty());
}

TEST_F(UpdateHelperTest, RefusesAPackageThatIsNotTheSignedOne) {
    // Each pair is wrong in one field only. Version 0.3.0-1 is newer than the installed one but is
    // not the version that was signed, so being newer is not enough.
    for (const auto& [name, version] : {std::pair{"quillmere-other", "0.2.0-1"}, std::pair{"quillmere", "0.3.0-1"}}) {
        // The recorder reads these fields when it is called, so setting them here changes what the
        // package claims to be.
        packageName = name;
        packageVersion = version;
        const int fd = memoryFile(package);
        EXPECT_NE(outcome(request(manifestOf(package), fd)), "(installed)") << name << " " << version;
        ::close(fd);
    }
    // The queries do run in this test, so the check is for the installer and not for an empty
    // list.
    EXPECT_FALSE(installerRan());
    EXPECT_TRUE(workIsEmpty());
}

}  // namespace
}  // namespace qm
