#pragma once

// SIGTERM, SIGINT and SIGHUP as requests to quit: the handler only writes a
// byte to a socket pair, and the Qt thread, which reads it, emits
// `requested`, so a signal goes through the same quit gate as the menu's
// "Выйти из Квиллмира" (the tunnel stopped first). One per process.

#include <QObject>
#include <memory>

class QSocketNotifier;

namespace qm {

class TerminationSignals : public QObject {
    Q_OBJECT

public:
    // Installs the handlers; throws when the socket pair cannot be made.
    explicit TerminationSignals(QObject* parent = nullptr);
    // Puts the default handlers back.
    ~TerminationSignals() override;

signals:
    void requested(int signal);

private:
    void readSignal();

    int fds_[2] = {-1, -1};
    std::unique_ptr<QSocketNotifier> notifier_;
};

}  // namespace qm
