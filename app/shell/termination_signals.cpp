/*
 * Carries each signal's number as one byte through a socket pair, from the handler to the Qt event
 * loop, where readSignal() emits it. The handler finds the pair through one process-wide
 * descriptor, so this is set before the handlers go in and cleared after they are removed.
 */
#include "app/shell/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <cerrno>
#include <stdexcept>

namespace qm {
namespace {

volatile sig_atomic_t signalWriteFd = -1;
constexpr int handledSignals[] = {SIGTERM, SIGINT, SIGHUP};

extern "C" void forwardSignal(int number) {
    // The interrupted code may be about to read errno, which write() can change.
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(number);
    // The socket does not block, so a full buffer drops the byte rather than stalling the
    // interrupted thread.
    if (signalWriteFd >= 0) (void)!::write(signalWriteFd, &byte, 1);
    errno = saved;
}

}  // namespace

TerminationSignals::TerminationSignals(QObject* parent) : QObject(parent) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds_) != 0) {
        throw std::runtime_error("The quit signals' socket pair could not be made");
    }
    signalWriteFd = fds_[0];
    notifier_ = std::make_unique<QSocketNotifier>(fds_[1], QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, &TerminationSignals::readSignal);
    struct sigaction action {};
    action.sa_handler = forwardSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes many interrupted system calls instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    for (int number : handledSignals) ::sigaction(number, &action, nullptr);
}

TerminationSignals::~TerminationSignals() {
    for (int number : handledSignals) ::signal(number, SIG_DFL);
    signalWriteFd = -1;
    notifier_.reset();
    ::close(fds_[0]);
    ::close(fds_[1]);
}

void TerminationSignals::readSignal() {
    unsigned char bytes[16];
    for (;;) {
        const ssize_t got = ::read(fds_[1], bytes, sizeof bytes);
        // Once drained, the non-blocking socket returns -1, which ends the loop.
        if (got <= 0) return;
        for (ssize_t i = 0; i < got; ++i) emit requested(bytes[i]);
    }
}

}  // namespace qm
