/*
 * Loads QML text or the app's main window over the app's objects, then searches, clicks and types
 * into the result. Each way to create a window ends in show(), which hands over the shared objects
 * and waits for exposure. The free helpers walk visual children rather than QObject children, and
 * processUntil() turns the Qt event loop on the calling thread. A window must exist before it is
 * grabbed.
 */
#include "tests/app/support/view_fixture.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QKeyEvent>
#include <QQmlComponent>
#include <QQmlContext>
#include <QTest>
#include <QUrl>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/shell/view_engine.hpp"
#include "tests/support/test_identity.hpp"

namespace qm::test {

ViewFixture::ViewFixture() {
    CoreServices::Options options;
    options.identity = identityUnder(home_.path());
    options.threads = 1;
    services_ = std::make_unique<CoreServices>(std::move(options));
    // No tunnel daemon listens at the fixture's socket.
    context_ = std::make_unique<AppContext>(
        *services_, mainActor_.get_executor(),
        AppContext::offline(*services_, mainActor_.get_executor(), (home_.path() / "no-daemon.sock").string()));
    app_ = context_.get();
    engine_ = std::make_unique<QQmlEngine>();
    setUpViewEngine(*engine_);
}

// services_ and context_ stay null here, so services() and model() reach the other fixture's
// objects through app_. mainActor() is still this fixture's own executor, not the one those
// objects were built with.
ViewFixture::ViewFixture(AppContext& app) : app_(&app) {
    engine_ = std::make_unique<QQmlEngine>();
    setUpViewEngine(*engine_);
}

// The window goes before the engine that runs its bindings, and the engine before the app objects
// those bindings read. With a borrowed app, context_ is null and the other fixture's objects stay
// alive.
ViewFixture::~ViewFixture() {
    window_.reset();
    engine_.reset();
    context_.reset();
}

QQuickWindow* ViewFixture::show(QQmlComponent& component) {
    if (component.isError()) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    // The shared objects go to whichever of them the root declares.
    std::unique_ptr<QObject> object(component.beginCreate(engine_->rootContext()));
    if (!object) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    // Properties must be set between beginCreate() and completeCreate(), so that bindings and
    // completion handlers already see them. A bare Window declares neither name and gets an empty
    // map.
    QVariantMap properties;
    const QMetaObject* meta = object->metaObject();
    if (meta->indexOfProperty("model") >= 0) properties.insert(QStringLiteral("model"), QVariant::fromValue(&model()));
    if (meta->indexOfProperty("app") >= 0) properties.insert(QStringLiteral("app"), QVariant::fromValue(app_));
    component.setInitialProperties(object.get(), properties);
    component.completeCreate();
    if (component.isError()) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    // The fixture now owns the window. A window from an earlier call is deleted here, so pointers
    // to it or its items end with it.
    window_.reset(qobject_cast<QQuickWindow*>(object.release()));
    if (!window_) {
        ADD_FAILURE() << "the view is not a window";
        return nullptr;
    }
    window_->show();
    processUntil([&] { return window_ && window_->isExposed(); });
    QCoreApplication::processEvents();
    return window_.get();
}

QQuickWindow* ViewFixture::createWindow(const QByteArray& qml) {
    QQmlComponent component(engine_.get());
    // The URL only serves as the base for relative paths and as the name in error messages; the
    // QML itself comes from the bytes.
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/View.qml")));
    return show(component);
}

QQuickItem* ViewFixture::createItem(const QByteArray& item, int width, int height) {
    const QByteArray qml = "import QtQuick\nimport QtQuick.Window\nimport Quillmere\nWindow { color: \"white\"; width: " +
                           QByteArray::number(width) + "; height: " + QByteArray::number(height) + "\n" + item +
                           "\n}\n";
    if (!createWindow(qml)) return nullptr;
    const auto children = window_->contentItem()->childItems();
    // Null without a recorded failure means the text made no visual item, so callers check the
    // result.
    return children.isEmpty() ? nullptr : children.first();
}

QQuickWindow* ViewFixture::openMainWindow() {
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    return show(component);
}

QImage ViewFixture::grab() { return window_->grabWindow(); }

QQuickItem* findItem(QQuickItem* root, const QString& name) {
    if (!root) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findItem(child, name)) return found;
    }
    return nullptr;
}

QStringList visibleTexts(QQuickItem* root) {
    QStringList texts;
    // isVisible() already counts hidden ancestors, so stopping at a hidden item loses no shown
    // text below it.
    if (!root || !root->isVisible()) return texts;
    if (root->inherits("QQuickText")) texts.append(root->property("text").toString());
    for (QQuickItem* child : root->childItems()) texts.append(visibleTexts(child));
    return texts;
}

// The condition is tested before the deadline, so one that already holds returns true without
// processing an event. A condition that is always false turns the loop for the given time.
bool processUntil(const std::function<bool()>& condition, int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

namespace {

QQuickItem* findNamed(QQuickItem* root, const QString& name, bool visibleOnly) {
    if (!root || (visibleOnly && !root->isVisible())) return nullptr;
    if (root->objectName() == name) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QQuickItem* found = findNamed(child, name, visibleOnly)) return found;
    }
    return nullptr;
}

}  // namespace

QQuickItem* namedItem(QQuickWindow* window, const QString& name) {
    QQuickItem* root = window->contentItem();
    // Two passes keep a hidden item that comes earlier in the tree from masking a shown one of the
    // same name.
    if (QQuickItem* found = findNamed(root, name, true)) return found;
    return findNamed(root, name, false);
}

void clickNamed(QQuickWindow* window, const QString& name) {
    QQuickItem* target = namedItem(window, name);
    ASSERT_TRUE(target && target->isVisible()) << name.toStdString();
    ASSERT_TRUE(target->isEnabled()) << name.toStdString();
    for (QQuickItem* up = target->parentItem(); up; up = up->parentItem()) {
        if (!up->inherits("QQuickFlickable")) continue;
        QQuickItem* content = up->property("contentItem").value<QQuickItem*>();
        const qreal y = target->mapToItem(content, QPointF(0, 0)).y();
        // Content 1000 high in a view of 400 gives an end of 600: an item at 500 scrolls to 460,
        // one at 900 would need 860 and is held at 600. The lower bound of 0 keeps clamp's range
        // valid when the content is shorter than the view.
        const qreal end = std::max<qreal>(0, up->property("contentHeight").toReal() - up->height());
        up->setProperty("contentY", std::clamp<qreal>(y - 40, 0, end));
        QCoreApplication::processEvents();
        break;
    }
    // The centre is mapped only after scrolling, since the item has moved in the scene by then.
    QTest::mouseClick(window, Qt::LeftButton, {},
                      target->mapToScene({target->width() / 2, target->height() / 2}).toPoint());
    QCoreApplication::processEvents();
}

void typeNamed(QQuickWindow* window, const QString& name, const QString& text) {
    clickNamed(window, name);
    namedItem(window, name)->forceActiveFocus();
    // The character travels as the event's text, with no real key code. A QChar is one UTF-16
    // unit, so a character outside the basic plane arrives as two presses.
    for (const QChar character : text) {
        QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QKeyEvent release(QEvent::KeyRelease, Qt::Key_unknown, Qt::NoModifier, QString(character));
        QCoreApplication::sendEvent(window, &press);
        QCoreApplication::sendEvent(window, &release);
    }
    QCoreApplication::processEvents();
}

}  // namespace qm::test
