#pragma once

#include <memory>

#include <QImage>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QString>

#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/shell/app_context.hpp"
#include "shared/connectionstate/core_services.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm::test {

// A view under test: the app's services on a fresh profile (their
// identity's places in a temporary folder), the Qt-thread executor, the
// app's objects (AppContext, with no daemon and recorded notifications) and a
// QML engine set up like the app's. Views are created from QML text and shown in
// an offscreen window.
class ViewFixture {
public:
    ViewFixture();
    // Views over another fixture's app objects (and their services), which
    // outlive this fixture.
    explicit ViewFixture(AppContext& app);
    ~ViewFixture();

    QQmlEngine& engine() { return *engine_; }
    VPNModel& model() { return *app_->model(); }
    AppContext& app() { return *app_; }
    CoreServices& services() { return app_->services(); }
    QtExecutionContext& mainActor() { return mainActor_; }
    const TempDir& home() const { return home_; }

    // Creates the window that `qml` (a whole file: imports and a Window)
    // describes, with `model` and `app` as its initial properties where it
    // declares them, and
    // waits until it is shown. Fails the test when it does not load.
    QQuickWindow* createWindow(const QByteArray& qml);
    // `item` (QML text for one item, after the imports of Quillmere) in a
    // white window of `width` x `height`.
    QQuickItem* createItem(const QByteArray& item, int width, int height);
    // The main window, as the app opens it.
    QQuickWindow* openMainWindow();

    QQuickWindow* window() const { return window_.get(); }
    // The picture of the window as it is now.
    QImage grab();

private:
    // Creates the component's window with the shared objects it declares,
    // and shows it.
    QQuickWindow* show(QQmlComponent& component);

    TempDir home_;
    std::unique_ptr<CoreServices> services_;
    QtExecutionContext mainActor_;
    std::unique_ptr<AppContext> context_;
    AppContext* app_ = nullptr;  // context_, or another fixture's
    std::unique_ptr<QQmlEngine> engine_;
    std::unique_ptr<QQuickWindow> window_;
};

// The first item under `root` (itself included) whose objectName is `name`,
// or null.
QQuickItem* findItem(QQuickItem* root, const QString& name);
// The texts of the visible Text items under `root`, in the order of the
// item tree.
QStringList visibleTexts(QQuickItem* root);
// Lets the event loop run until `condition` holds, at most `milliseconds`.
bool processUntil(const std::function<bool()>& condition, int milliseconds = 5000);

// A user's hands on a window, sheets and alerts included (they live in the
// window's overlay, under its content item's parent).
// The first shown item named `name`; else the first hidden one; else null.
QQuickItem* namedItem(QQuickWindow* window, const QString& name);
// Scrolls the item's scroll view so that it shows, then clicks its centre.
// Fails the test when it is hidden or disabled.
void clickNamed(QQuickWindow* window, const QString& name);
// Clicks the field, then types `text` one key event per character, as a
// keyboard delivers them.
void typeNamed(QQuickWindow* window, const QString& name, const QString& text);

}  // namespace qm::test
