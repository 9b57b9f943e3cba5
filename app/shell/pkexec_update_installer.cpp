/*
 * Starts pkexec with the helper, the manifest and the signature as arguments, and turns the way
 * the process ends into one call of `done`: no value for success, a text to show otherwise.
 * install() does not wait for that end; the process's signals bring the answer.
 */
#include "app/shell/pkexec_update_installer.hpp"

#include <QCoreApplication>
#include <QProcess>
#include <memory>
#include <unistd.h>

namespace qm {

std::filesystem::path PkexecUpdateInstaller::standardHelper() {
    return "/usr/libexec/quillmere/quillmere-update-helper";
}

bool PkexecUpdateInstaller::available() {
    const auto program = std::filesystem::path(QCoreApplication::applicationFilePath().toStdString());
    std::error_code ec;
    // The directory must match exactly: a program in /usr/bin passes, one in /usr/local/bin does
    // not. With `ec`, a path that cannot be examined counts as absent instead of throwing.
    return program.parent_path() == "/usr/bin" && std::filesystem::exists(standardHelper(), ec) &&
           std::filesystem::exists(standardPkexec(), ec);
}

PkexecUpdateInstaller::PkexecUpdateInstaller(std::filesystem::path pkexec, std::filesystem::path helper,
                                             QObject* parent)
    : QObject(parent), pkexec_(std::move(pkexec)), helper_(std::move(helper)) {}

// The modifier runs in the child between fork and exec, so `descriptor` must stay open until the
// process has started. It rewinds first because earlier use may have left the offset anywhere, and
// the helper reads from there.
void PkexecUpdateInstaller::install(int descriptor, const SignedUpdate& offer, Done done) {
    auto* process = new QProcess(this);
    process->setProgram(QString::fromStdString(pkexec_.string()));
    process->setArguments({QString::fromStdString(helper_.string()), QString::fromStdString(offer.manifestBase64),
                           QString::fromStdString(offer.signatureBase64)});
    // The package is the helper's standard input: the descriptor itself.
    process->setChildProcessModifier([descriptor] {
        ::lseek(descriptor, 0, SEEK_SET);
        ::dup2(descriptor, STDIN_FILENO);
    });
    process->setProcessChannelMode(QProcess::ForwardedChannels);
    auto finish = std::make_shared<Done>(std::move(done));
    connect(process, &QProcess::finished, this, [process, finish](int code, QProcess::ExitStatus status) {
        process->deleteLater();
        if (status == QProcess::NormalExit && code == 0) {
            (*finish)(std::nullopt);
        } else if (status == QProcess::NormalExit && (code == 126 || code == 127)) {
            // pkexec: the password was not given, or the action was refused.
            (*finish)(QString::fromUtf8(deniedText));
        } else {
            (*finish)(QString::fromUtf8(failedText));
        }
    });
    connect(process, &QProcess::errorOccurred, this, [process, finish](QProcess::ProcessError error) {
        // A crash also emits finished and is answered there; a failed start does not, so it alone
        // is answered here and `done` runs once.
        if (error != QProcess::FailedToStart) return;
        process->deleteLater();
        (*finish)(QString::fromUtf8(failedText));
    });
    process->start();
}

}  // namespace qm
