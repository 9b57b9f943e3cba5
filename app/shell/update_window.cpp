/*
 * Turns the update engine's steps into what one window shows. The show calls go through set(),
 * which swaps the phase and its texts together, drops what belongs to other phases and emits
 * changed(). Button labels and button effects are both worked out from phase_, so their switches
 * have to agree. Installing and cancelling only call the stored actions; the phase moves when a
 * later show call or hide() comes.
 */
#include "app/shell/update_window.hpp"

#include <QLocale>
#include <algorithm>

namespace qm {

QString UpdateWindow::primaryButton() const {
    switch (phase_) {
        case Available:
            return QString::fromUtf8(installButton);
        case UpToDate:
        case Failed:
            return QString::fromUtf8(closeButton);
        default:
            return {};
    }
}

QString UpdateWindow::secondaryButton() const {
    switch (phase_) {
        case Available:
            return QString::fromUtf8(laterButton);
        case Downloading:
            return QString::fromUtf8(cancelButton);
        default:
            return {};
    }
}

void UpdateWindow::set(Phase phase, QString headline, QString message) {
    phase_ = phase;
    headline_ = std::move(headline);
    message_ = std::move(message);
    // Notes are kept for Available alone and progress for Downloading alone, so a later phase
    // cannot show leftovers.
    if (phase != Available) notes_.clear();
    if (phase != Downloading) {
        progress_ = -1;
        progressText_.clear();
    }
    emit changed();
}

void UpdateWindow::showChecking() { set(Checking, QString::fromUtf8(checkingText), {}); }

void UpdateWindow::showUpToDate(const QString& installedVersion) {
    set(UpToDate, QString::fromUtf8(upToDateText),
        QStringLiteral("Квиллмир %1 — самая новая версия.").arg(installedVersion));
}

void UpdateWindow::showAvailable(const QString& version, const QString& installedVersion, const QString& notes) {
    // Stored before set(), which keeps notes in this phase and then emits, so the view reads them
    // along with the new headline.
    notes_ = notes.trimmed();
    set(Available, QString::fromUtf8(availableText),
        QStringLiteral("Квиллмир %1 готов к установке. Сейчас у вас версия %2.").arg(version, installedVersion));
}

void UpdateWindow::showDownloading(std::int64_t received, std::int64_t total) {
    if (phase_ != Downloading) set(Downloading, QString::fromUtf8(downloadingText), {});
    // 10 of 40 bytes gives 0.25, 50 of 40 is held at 1, and a total of 0 or less gives -1 without
    // dividing.
    progress_ = total > 0 ? std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0) : -1;
    progressText_ = megabytes(received, total);
    emit changed();
}

void UpdateWindow::showInstalling() {
    set(Installing, QString::fromUtf8(installingText), QString::fromUtf8(installingMessage));
}

void UpdateWindow::showFailure(const QString& text, bool duringCheck) {
    set(Failed, QString::fromUtf8(duringCheck ? checkFailedText : updateFailedText), text);
}

void UpdateWindow::hide() {
    if (phase_ == Hidden) return;
    set(Hidden, {}, {});
}

void UpdateWindow::primary() {
    switch (phase_) {
        case Available:
            if (actions_.install) actions_.install();
            break;
        case UpToDate:
        case Failed:
            hide();
            break;
        default:
            break;
    }
}

// Also serves close(), so UpToDate and Failed hide here although secondaryButton() gives them no
// label.
void UpdateWindow::secondary() {
    switch (phase_) {
        case Available:
        case UpToDate:
        case Failed:
            hide();
            break;
        case Downloading:
            if (actions_.cancel) actions_.cancel();
            break;
        default:
            break;  // a check or an install runs to its end
    }
}

QString UpdateWindow::megabytes(std::int64_t received, std::int64_t total) {
    // A fixed locale keeps the decimal comma whatever the system language: 13107200 bytes /
    // 1048576 = 12.5, shown as 12,5.
    const QLocale russian(QLocale::Russian, QLocale::Russia);
    const auto mb = [&](std::int64_t bytes) {
        return russian.toString(static_cast<double>(bytes) / (1024.0 * 1024.0), 'f', 1);
    };
    return QStringLiteral("%1 из %2 МБ").arg(mb(received), mb(total));
}

}  // namespace qm
