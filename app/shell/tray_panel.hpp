#pragma once

// The app's tray item, the desktop's stand-in for a menu-bar extra: the paw
// (filled while connected) with "Квиллмир — " and the status as its tooltip;
// a click toggles a frameless popup, 350 wide and at most 720 high, that
// holds the connection panel and hides when it loses the focus; the context
// menu shows the window, checks for updates and quits.
//
// Qt shows the item as a StatusNotifierItem where a watcher runs on the
// session bus, else in an XEmbed tray. Where there is neither, no item is
// made (available() is false) and the main window stays the way in.

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <QSize>
#include <QString>
#include <chrono>
#include <memory>

class QAction;
class QMenu;
class QQmlEngine;
class QQuickWindow;
class QSystemTrayIcon;

namespace qm {

class AppShell;
class VPNModel;

// Lives on the Qt thread of a QApplication (the tray's menu is a widget).
class TrayPanel : public QObject {
    Q_OBJECT

public:
    static constexpr int popupWidth = 350;
    static constexpr int popupMaximumHeight = 720;

    // Whether the desktop can show a tray item now.
    static bool available();

    // Makes and shows the item; `context` is the popup's `app`.
    TrayPanel(VPNModel& model, AppShell& shell, QQmlEngine& engine, QObject* context, QObject* parent = nullptr);
    ~TrayPanel() override;

    QSystemTrayIcon& icon() const { return *icon_; }
    QMenu& menu() const { return *menu_; }
    QQuickWindow* popup() const { return popup_; }
    QAction& showAction() const { return *showAction_; }
    QAction& updateAction() const { return *updateAction_; }
    QAction& quitAction() const { return *quitAction_; }

    // What a click does: shows the popup where the item is, or hides it.
    void togglePopup();

    // "Квиллмир — " and the status word.
    static QString title(const QString& status);
    // The paw, filled or outlined, at the sizes trays ask for.
    static QIcon pawIcon(bool filled);
    // Where a popup of `size` goes: under the item's `anchor` (above it in the
    // lower half of the screen), centred on it and kept on `screen`.
    static QRect popupGeometry(const QRect& anchor, const QRect& screen, const QSize& size);

private:
    void refresh();
    void focusChanged();

    VPNModel& model_;
    AppShell& shell_;
    std::unique_ptr<QMenu> menu_;
    QAction* showAction_ = nullptr;
    QAction* updateAction_ = nullptr;
    QAction* quitAction_ = nullptr;
    std::unique_ptr<QSystemTrayIcon> icon_;
    QPointer<QQuickWindow> popup_;
    bool filled_ = false;
    // When the popup last hid for losing the focus: a click on the item
    // takes the focus first, and must not show it again at once.
    std::chrono::steady_clock::time_point focusLostAt_{};
};

}  // namespace qm
