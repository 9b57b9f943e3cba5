#pragma once

// One running app per user and profile. The first launch holds a lock (flock
// on a file of its own, released by the kernel however the process ends, so
// no stale claim survives a crash) and listens on a local socket beside it; a
// later launch finds the lock taken, asks the first to show its window and
// exits. The lock and the socket lie in the user's runtime folder
// ($XDG_RUNTIME_DIR) or, without one, in a private folder of the user's under
// the temporary folder, and are named after the profile's support folder, so
// profiles (QUILLMERE_HOME) do not meet.

#include <QObject>
#include <cstddef>
#include <filesystem>
#include <optional>

class QLocalServer;
class QLocalSocket;

namespace qm {

struct Places;

// Lives on the Qt thread once it listens.
class SingleInstance : public QObject {
    Q_OBJECT

public:
    // The one message of a hand-over, and the most read from a connection.
    static constexpr const char* showMessage = "show\n";
    static constexpr std::size_t messageLimit = 64;
    // How long a connection may take to say it.
    static constexpr int messageTimeoutMilliseconds = 2000;

    struct Place {
        std::filesystem::path lock;
        std::filesystem::path socket;
    };
    // The place of the profile of `places`, or none when no private folder can
    // be had (the app then runs unguarded).
    static std::optional<Place> placeFor(const Places& places);

    explicit SingleInstance(std::optional<Place> place, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the lock: true when this is the first instance (or there is no
    // place to guard), false when another instance holds it.
    bool acquire();
    // In the first instance, once the QCoreApplication exists: listens for
    // hand-overs. False when it cannot (the app still runs).
    bool listen();
    // In a later instance (no QCoreApplication needed): tells the first to
    // show its window. False when it did not take the message within
    // `timeoutMilliseconds` (it may still be starting).
    bool handOver(int timeoutMilliseconds = 5000) const;

signals:
    // A later launch asked for the main window.
    void showRequested();

private:
    void accept();
    void read(QLocalSocket* socket);

    std::optional<Place> place_;
    int lockDescriptor_ = -1;
    QLocalServer* server_ = nullptr;
};

}  // namespace qm
