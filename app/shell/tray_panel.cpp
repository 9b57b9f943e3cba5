/*
 * Builds the tray icon, its context menu and the QML popup, and keeps the icon in step with the
 * connection model. Menu entries go straight to the shell's slots, while a plain click goes to
 * togglePopup(). Status and connection changes both end in refresh(). The popup is hidden either
 * by a second click or by focusChanged(), which also records the time so that togglePopup() can
 * ignore the click that caused it. If the popup fails to load, the icon and menu still work.
 */
#include "app/shell/tray_panel.hpp"

#include <QAction>
#include <QCursor>
#include <QDebug>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>
#include <QSystemTrayIcon>
#include <QTransform>
#include <algorithm>

#include "app/connection/vpn_model.hpp"
#include "app/home/paw_geometry.hpp"
#include "app/home/pim_palette.hpp"
#include "app/shell/app_shell.hpp"

namespace qm {
namespace {

// A click that comes this soon after the popup hid for losing the focus is
// the click that took the focus away: it closes, it does not reopen.
constexpr auto refocusGrace = std::chrono::milliseconds(400);

// Draws one square size of the icon. The badge fills the pixmap but for half a pixel at each edge,
// and the paw sits inside an inset of a fifth of the side, 4.8 pixels at 24.
QPixmap pawPixmap(int side, bool filled) {
    QPixmap pixmap(side, side);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    // A cream badge keeps the pine paw visible on light and dark panels alike.
    const QRectF badge(0.5, 0.5, side - 1.0, side - 1.0);
    painter.setPen(Qt::NoPen);
    painter.setBrush(PimPalette::cream());
    painter.drawEllipse(badge);

    const double inset = side * 0.2;
    const QRectF box = PawGeometry::markBox(badge.adjusted(inset, inset, -inset, -inset));
    QPainterPath paw;
    // The default odd-even rule would leave a hole wherever two parts of the paw overlap.
    paw.setFillRule(Qt::WindingFill);
    for (const auto& toe : PawGeometry::toes(box)) {
        QPainterPath ellipse;
        ellipse.addEllipse(toe.frame);
        const QPointF centre = toe.frame.center();
        // Qt applies the last call first: the toe moves to the origin, turns there and moves back,
        // so it rotates about its own centre.
        QTransform turn;
        turn.translate(centre.x(), centre.y());
        turn.rotate(toe.rotationDegrees);
        turn.translate(-centre.x(), -centre.y());
        paw.addPath(turn.map(ellipse));
    }
    paw.addPath(PawGeometry::padPath(PawGeometry::padFrame(box)));
    if (filled) {
        painter.setBrush(PimPalette::pine());
        painter.drawPath(paw);
    } else {
        painter.setBrush(Qt::NoBrush);
        // The outline grows with the icon but never falls below one pixel: 2 at 48, 1 at 16.
        painter.setPen(QPen(PimPalette::pine(), std::max(1.0, side / 24.0)));
        painter.drawPath(paw);
    }
    return pixmap;
}

}  // namespace

bool TrayPanel::available() { return QSystemTrayIcon::isSystemTrayAvailable(); }

TrayPanel::TrayPanel(VPNModel& model, AppShell& shell, QQmlEngine& engine, QObject* context, QObject* parent)
    : QObject(parent), model_(model), shell_(shell), menu_(std::make_unique<QMenu>()) {
    showAction_ = menu_->addAction(QStringLiteral("Показать Квиллмир"));
    showAction_->setObjectName(QStringLiteral("trayShowApp"));
    connect(showAction_, &QAction::triggered, &shell_, &AppShell::showMainWindow);
    updateAction_ = menu_->addAction(QStringLiteral("Проверить обновления…"));
    updateAction_->setObjectName(QStringLiteral("trayCheckForUpdates"));
    connect(updateAction_, &QAction::triggered, &shell_, &AppShell::checkForUpdates);
    menu_->addSeparator();
    quitAction_ = menu_->addAction(QStringLiteral("Выйти из Квиллмира"));
    quitAction_->setObjectName(QStringLiteral("trayQuit"));
    connect(quitAction_, &QAction::triggered, &shell_, &AppShell::requestQuit);
    // The signal reports only later changes, so the present state is read once here.
    updateAction_->setEnabled(shell_.canCheckForUpdates());
    connect(&shell_, &AppShell::canCheckForUpdatesChanged, this,
            [this] { updateAction_->setEnabled(shell_.canCheckForUpdates()); });

    QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/TrayPopup.qml")));
    QObject* made = component.createWithInitialProperties({{QStringLiteral("app"), QVariant::fromValue(context)}});
    popup_ = qobject_cast<QQuickWindow*>(made);
    // A failed load gives null and a root that is not a window fails the cast; either way the
    // popup stays null, which togglePopup() and focusChanged() check for.
    if (!popup_) {
        qWarning().noquote() << "The tray popup did not load:" << component.errorString();
        delete made;
    } else {
        connect(popup_, &QWindow::activeChanged, this, &TrayPanel::focusChanged);
    }

    icon_ = std::make_unique<QSystemTrayIcon>();
    // The icon does not own its menu, so the menu has to outlive it; the destructor drops the icon
    // first.
    icon_->setContextMenu(menu_.get());
    connect(icon_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason == QSystemTrayIcon::Trigger) togglePopup();
    });
    connect(&model_, &VPNModel::statusChanged, this, &TrayPanel::refresh);
    connect(&model_, &VPNModel::connectedChanged, this, &TrayPanel::refresh);
    filled_ = !model_.connected();  // so that the first refresh sets the icon
    refresh();
    icon_->show();
}

TrayPanel::~TrayPanel() {
    if (icon_) icon_->hide();
    icon_.reset();
    // The QPointer is null if the popup has already been destroyed, which makes this delete
    // harmless.
    delete popup_.data();
}

void TrayPanel::togglePopup() {
    if (!popup_) return;
    if (popup_->isVisible()) {
        popup_->hide();
        return;
    }
    // A click 100 ms after the focus was lost is swallowed; one after 500 ms opens the popup
    // again.
    if (std::chrono::steady_clock::now() - focusLostAt_ < refocusGrace) return;
    QRect anchor = icon_->geometry();
    // Where the tray does not report the icon's position, the pointer stands in for it.
    if (!anchor.isValid()) anchor = QRect(QCursor::pos(), QSize(1, 1));
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    // The popup's own height is kept within bounds, so 900 becomes 720.
    const QSize size(popupWidth, std::clamp(popup_->height(), 1, popupMaximumHeight));
    popup_->setGeometry(popupGeometry(anchor, screen ? screen->availableGeometry() : QRect(), size));
    popup_->show();
    popup_->raise();
    popup_->requestActivate();
}

QString TrayPanel::title(const QString& status) { return QStringLiteral("Квиллмир — ") + status; }

QIcon TrayPanel::pawIcon(bool filled) {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) icon.addPixmap(pawPixmap(side, filled));
    return icon;
}

// With a 1920 x 1080 screen at the origin and a 24-pixel icon at (1880, 0), a popup 350 wide would
// centre at left 1716; the clamp brings it to 1570 so that it ends at the screen's right edge, and
// its top is 24.
QRect TrayPanel::popupGeometry(const QRect& anchor, const QRect& screen, const QSize& size) {
    QRect placed(QPoint(0, 0), size);
    const bool above = screen.isValid() && anchor.center().y() > screen.center().y();
    placed.moveLeft(anchor.center().x() - size.width() / 2);
    if (above) {
        // QRect's bottom is the last row inside it, so one less than the anchor's top touches
        // without overlapping.
        placed.moveBottom(anchor.top() - 1);
    } else {
        placed.moveTop(anchor.bottom() + 1);
    }
    if (!screen.isValid()) return placed;
    // For a popup larger than the screen the upper bound would fall below the lower one, which
    // std::clamp does not allow; the max pins it to the left or top edge instead.
    placed.moveLeft(
        std::clamp(placed.left(), screen.left(), std::max(screen.left(), screen.right() - size.width() + 1)));
    placed.moveTop(std::clamp(placed.top(), screen.top(), std::max(screen.top(), screen.bottom() - size.height() + 1)));
    return placed;
}

void TrayPanel::refresh() {
    const QString text = title(model_.status());
    if (icon_->toolTip() != text) icon_->setToolTip(text);
    // The icon is redrawn at all its sizes only when the connection flips, not on each status
    // change.
    if (filled_ != model_.connected()) {
        filled_ = model_.connected();
        icon_->setIcon(pawIcon(filled_));
    }
}

void TrayPanel::focusChanged() {
    // The signal also comes when the popup gains the focus. A popup that is already hidden leaves
    // no time stamp, so closing it by a click does not delay the next opening.
    if (!popup_ || popup_->isActive() || !popup_->isVisible()) return;
    focusLostAt_ = std::chrono::steady_clock::now();
    popup_->hide();
}

}  // namespace qm
