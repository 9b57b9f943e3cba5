/*
 * Derives a lock file and a socket path for the profile, uses the lock to settle which process is
 * first, and uses the socket to carry one short request to it. The first process calls acquire()
 * and then listen(), which refuses without the lock; its connections go through accept() and
 * read() to showRequested. A process whose acquire() returned false calls handOver(), which works
 * with plain blocking system calls because it cannot count on an event loop. With no place,
 * acquire() succeeds and the other two do nothing.
 */
#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDebug>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTimer>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "platform/core/process_identity.hpp"
#include "platform/crypto/sha256.hpp"

namespace qm {
namespace {

// A folder of this user's that nobody else can enter or write.
bool isPrivateFolder(const std::filesystem::path& folder) {
    struct stat info {};
    // lstat does not follow a symbolic link, so a link at this name fails the folder test below,
    // wherever it points.
    if (::lstat(folder.c_str(), &info) != 0) return false;
    // No permission bit may be set for group or others: 0700 passes, while 0750 leaves 050 under
    // the mask and fails.
    return S_ISDIR(info.st_mode) && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

std::optional<std::filesystem::path> privateFolder() {
    // A relative path is ignored, and a runtime folder that fails the check falls through to the
    // temporary one.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime == '/') {
        if (isPrivateFolder(runtime)) return std::filesystem::path(runtime);
    }
    const char* temporary = std::getenv("TMPDIR");
    std::filesystem::path folder = (temporary && *temporary == '/') ? temporary : "/tmp";
    folder /= "quillmere-" + std::to_string(::geteuid());
    ::mkdir(folder.c_str(), 0700);  // an existing one is checked below
    if (isPrivateFolder(folder)) return folder;
    return std::nullopt;
}

}  // namespace

std::optional<SingleInstance::Place> SingleInstance::placeFor(const Places& places) {
    if (places.supportDirectory.empty()) return std::nullopt;
    const auto folder = privateFolder();
    if (!folder) return std::nullopt;
    // Hashing keeps the name at 31 characters with its suffix, however long the support folder's
    // path is. Normalising first gives "/a/./b" and "/a/b" the same name.
    const std::string name =
        "quillmere-" +
        sha256Hex(std::filesystem::absolute(places.supportDirectory).lexically_normal().string()).substr(0, 16);
    Place place{*folder / (name + ".lock"), *folder / (name + ".sock")};
    // A socket's path must fit its address.
    if (place.socket.string().size() >= sizeof(sockaddr_un::sun_path)) return std::nullopt;
    return place;
}

SingleInstance::SingleInstance(std::optional<Place> place, QObject* parent)
    : QObject(parent), place_(std::move(place)) {}

SingleInstance::~SingleInstance() {
    // The server closes while the lock is still held, so its socket is gone before a new instance
    // can take the lock and make its own.
    if (server_) server_->close();
    if (lockDescriptor_ >= 0) ::close(lockDescriptor_);
}

bool SingleInstance::acquire() {
    if (!place_) return true;
    if (lockDescriptor_ >= 0) return true;
    const int descriptor = ::open(place_->lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a lock held elsewhere yields false; any other failure is logged and lets the app start
    // unguarded.
    if (descriptor < 0) {
        qWarning().noquote() << "Cannot open" << QString::fromStdString(place_->lock.string()) << ":"
                             << std::strerror(errno);
        return true;
    }
    if (::flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        // Closing the descriptor may overwrite errno, so it is kept first.
        const int error = errno;
        ::close(descriptor);
        if (error == EWOULDBLOCK) return false;
        qWarning().noquote() << "Cannot lock" << QString::fromStdString(place_->lock.string()) << ":"
                             << std::strerror(error);
        return true;
    }
    // The lock lasts as long as this descriptor is open, hence it stays in the object until the
    // destructor.
    lockDescriptor_ = descriptor;
    return true;
}

bool SingleInstance::listen() {
    if (!place_ || lockDescriptor_ < 0) return false;
    const QString path = QString::fromStdString(place_->socket.string());
    // Holding the lock, whatever lies at the socket's name was left by an
    // instance that is gone.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    // The access option takes effect only when set before listen().
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        qWarning().noquote() << "Cannot listen on" << path << ":" << server_->errorString();
        delete server_;
        server_ = nullptr;
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { read(socket); });
        // A peer that says nothing in time is dropped.
        QTimer::singleShot(messageTimeoutMilliseconds, socket, [socket] { socket->abort(); });
        // Bytes may have arrived before readyRead was connected, and no further signal would
        // announce them.
        read(socket);
    }
}

void SingleInstance::read(QLocalSocket* socket) {
    // Peeking leaves the bytes in place, so "sh" followed later by "ow\n" is seen whole on the
    // second call. Asking for one byte over the limit tells a message of exactly 64 bytes from a
    // longer one.
    const QByteArray message = socket->peek(messageLimit + 1);
    const qsizetype end = message.indexOf('\n');
    if (end < 0 && message.size() <= static_cast<qsizetype>(messageLimit)) return;  // more to come
    socket->abort();
    // An overlong message without a newline has end at -1, so left(0) is empty and matches
    // nothing.
    if (message.left(end + 1) == QByteArray(showMessage)) emit showRequested();
}

bool SingleInstance::handOver(int timeoutMilliseconds) const {
    if (!place_) return false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMilliseconds);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed address and the length less one keep the path terminated.
    std::strncpy(address.sun_path, place_->socket.c_str(), sizeof(address.sun_path) - 1);
    // The first instance may not listen yet: try again until the deadline.
    for (;;) {
        const int descriptor = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (descriptor < 0) return false;
        if (::connect(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) {
            const std::size_t length = std::strlen(showMessage);
            // With MSG_NOSIGNAL a peer that has already closed gives an error here instead of a
            // SIGPIPE that would end the process.
            const bool sent = ::send(descriptor, showMessage, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
            // Wait until the first instance has read it and closed.
            pollfd entry{descriptor, POLLIN, 0};
            // No answer is ever sent; the abort() in read() ends this wait, since a closed peer
            // makes the descriptor readable.
            if (sent) ::poll(&entry, 1, timeoutMilliseconds);
            ::close(descriptor);
            return sent;
        }
        ::close(descriptor);
        // The deadline is checked after an attempt, so even a timeout of zero tries once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace qm
