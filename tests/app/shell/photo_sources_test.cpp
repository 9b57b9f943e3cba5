/*
 * Checks that photos are read whole within a size limit and that anything but a regular file is
 * refused promptly, first by calling the reader directly, then through the object that works on
 * another thread. A refusal travels as a thrown Error, and the tests compare its text. Sizes and
 * kinds are tried on real entries in a temporary folder, and the process's own read counter shows
 * that refused files were not read. The last test feeds a made-up environment and file list to the
 * choice of platform theme.
 */
#include "app/shell/photo_sources.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QThread>

#include "app/connection/model_task.hpp"
#include "app/shell/desktop_portal.hpp"
#include "app/shell/photo_file_reader.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

const PhotoFileTexts texts{"Выберите фотографию до 40 МБ", "Не удалось открыть фотографию"};

// Bytes this process has read through read() so far (Linux task I/O accounting).
std::optional<long long> bytesReadByProcess() {
    // The key is read with its colon, hence the comparison with "rchar:". That counter includes
    // reads served from the page cache. If the file cannot be opened the loop ends at once, and
    // the callers skip their check on nullopt.
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value) {
        if (key == "rchar:") return value;
    }
    return std::nullopt;
}

// Sets the length without writing data, so a 40 MB file takes almost no disk space yet reads back
// as that many zero bytes.
std::filesystem::path sparseFile(const std::filesystem::path& folder, const char* name, off_t size) {
    const auto path = folder / name;
    const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
}

// Returns the text of the Error thrown, or "read" when the file was accepted, so a file accepted
// by mistake fails the comparison with a readable value.
std::string refusal(const std::filesystem::path& path, std::size_t limit) {
    try {
        readPhotoFile(path, limit, texts);
    } catch (const Error& error) {
        return error.text();
    }
    return "read";
}

TEST(ReadPhotoFile, ReadsARegularFileWholeAndFollowsALink) {
    test::TempDir folder;
    const auto photo = folder.path() / "cat.jpg";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is read. It holds 10 bytes, so a limit of 10 accepts it and 9, below, refuses
    // it.
    std::ofstream(photo, std::ios::binary) << "jpeg bytes";
    std::filesystem::create_symlink(photo, folder.path() / "link.jpg");
    EXPECT_EQ(readPhotoFile(photo, 10, texts), toBytes("jpeg bytes"));
    EXPECT_EQ(readPhotoFile(folder.path() / "link.jpg", PhotoSources::uploadLimit, texts), toBytes("jpeg bytes"));
    EXPECT_EQ(refusal(photo, 9), texts.tooLarge);
}

TEST(ReadPhotoFile, TheLimitIsInclusiveAndALargerFileIsRefusedUnread) {
    test::TempDir folder;
    const auto exact = sparseFile(folder.path(), "exact.jpg", 40'000'000);
    const auto over = sparseFile(folder.path(), "over.jpg", 40'000'001);
    EXPECT_EQ(readPhotoFile(exact, PhotoSources::uploadLimit, texts).size(), 40'000'000u);

    // Taken after the accepted file was read, as that read alone adds 40,000,000 to the counter.
    // The allowance of 1,000,000 covers incidental reads, such as reading the counter itself.
    const auto before = bytesReadByProcess();
    EXPECT_EQ(refusal(over, PhotoSources::uploadLimit), texts.tooLarge);
    const auto after = bytesReadByProcess();
    if (before && after) {
        EXPECT_LT(*after - *before, 1'000'000);
    }
}

TEST(ReadPhotoFile, RefusesWhatIsNoRegularFileWithoutWaitingOrReading) {
    test::TempDir folder;
    const auto fifo = folder.path() / "pipe.jpg";
    // Opening a FIFO for reading normally blocks until a writer appears, so a reader that opened
    // it plainly would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto socketPath = folder.path() / "socket.jpg";
    const int socketFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

    // A size check alone would let the devices through, since they report a size of 0: /dev/zero
    // would then supply bytes without end, and /dev/null would pass as an empty photo.
    const std::map<std::string, std::filesystem::path> entries{
        {"a FIFO with no writer", fifo},
        {"an endless device", "/dev/zero"},
        {"a device that ends at once", "/dev/null"},
        {"a socket", socketPath},
        {"a folder", folder.path()},
    };
    const auto before = bytesReadByProcess();
    for (const auto& [name, path] : entries) {
        SCOPED_TRACE(name);
        EXPECT_EQ(refusal(path, PhotoSources::uploadLimit), texts.notAPhoto);
    }
    const auto after = bytesReadByProcess();
    if (before && after) {
        EXPECT_LT(*after - *before, 1'000'000);
    }
    ::close(socketFd);
}

TEST(ReadPhotoFile, AFileThatCannotBeReadIsNamedInTheText) {
    test::TempDir folder;
    EXPECT_EQ(refusal(folder.path() / "gone.jpg", 10), "Файл «gone.jpg» не найден");
    // The text names the last path component, even when it is the parent folder that is missing.
    EXPECT_EQ(refusal(folder.path() / "gone" / "deeper.jpg", 10), "Файл «deeper.jpg» не найден");
}

TEST(PhotoSources, ReadsOffTheQtThreadAndAnswersOnIt) {
    test::ViewFixture view;
    test::TempDir folder;
    const auto photo = folder.path() / "cat.jpg";
    std::ofstream(photo, std::ios::binary) << "jpeg bytes";
    PhotoSources sources;

    // Filled by the coroutine through a reference, so it has to outlive the run; done is set last,
    // when the other fields are complete.
    struct Outcome {
        Bytes bytes;
        std::string failure;
        Qt::HANDLE readOn = nullptr;
        Qt::HANDLE resumedOn = nullptr;
        bool done = false;
    } outcome;
    // The URLs are taken by value and live in the coroutine's frame across its suspensions, while
    // the source and the outcome refer to the test's locals.
    auto run = [](PhotoSources& sources, QUrl file, QUrl fifo, Outcome& outcome) -> boost::asio::awaitable<void> {
        outcome.bytes = co_await sources.read(file, PhotoSources::uploadLimit, texts);
        std::function<Qt::HANDLE()> whereRun = [] { return QThread::currentThreadId(); };
        outcome.readOn = co_await sources.offThread<Qt::HANDLE>(std::move(whereRun));
        outcome.resumedOn = QThread::currentThreadId();
        try {
            // An error raised during the read comes out of the co_await, so an ordinary catch sees
            // it.
            co_await sources.read(fifo, PhotoSources::uploadLimit, texts);
        } catch (const Error& error) {
            outcome.failure = error.text();
        }
        outcome.done = true;
    };
    const auto fifo = folder.path() / "pipe.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ModelTask::spawn(view.mainActor().get_executor(),
                     run(sources, QUrl::fromLocalFile(QString::fromStdString(photo.string())),
                         QUrl::fromLocalFile(QString::fromStdString(fifo.string())), outcome));
    // The coroutine needs this thread's event loop to go on; a blocking wait would stall it.
    ASSERT_TRUE(test::processUntil([&] { return outcome.done; }));
    EXPECT_EQ(outcome.bytes, toBytes("jpeg bytes"));
    EXPECT_NE(outcome.readOn, QThread::currentThreadId());
    EXPECT_EQ(outcome.resumedOn, QThread::currentThreadId());
    EXPECT_EQ(outcome.failure, texts.notAPhoto);
}

TEST(DesktopPortal, ThePortalThemeOnlyWhereAPortalRunsAndTheUserChoseNone) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> environment;
        std::vector<std::string> files;
        std::optional<std::string> theme;
    };
    const std::string service = "/dbus-1/services/org.freedesktop.portal.Desktop.service";
    // In the second case the relative entry is passed over and the file is found under /opt/share.
    // In the third the variable names /opt/share alone, so the file under /usr/share does not
    // count.
    const Case cases[] = {
        {"a session bus and the portal installed", {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1000/bus"}},
         {"/usr/share" + service}, "xdgdesktopportal"},
        {"the portal under a data folder of XDG_DATA_DIRS",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}, {"XDG_DATA_DIRS", "relative:/opt/share"}},
         {"/opt/share" + service}, "xdgdesktopportal"},
        {"XDG_DATA_DIRS replaces the default folders",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}, {"XDG_DATA_DIRS", "/opt/share"}}, {"/usr/share" + service},
         std::nullopt},
        {"the user chose a theme",
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}, {"QT_QPA_PLATFORMTHEME", "gtk3"}}, {"/usr/share" + service},
         std::nullopt},
        {"no session bus", {}, {"/usr/share" + service}, std::nullopt},
        {"no portal installed", {{"DBUS_SESSION_BUS_ADDRESS", "unix:x"}}, {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto theme = portalPlatformTheme(
            [&](const char* name) -> std::optional<std::string> {
                const auto found = c.environment.find(name);
                return found == c.environment.end() ? std::nullopt : std::optional<std::string>(found->second);
            },
            [&](const std::string& file) { return std::find(c.files.begin(), c.files.end(), file) != c.files.end(); });
        EXPECT_EQ(theme, c.theme);
    }
}

}  // namespace
}  // namespace qm
