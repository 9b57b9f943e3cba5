#include "tests/app/support/view_fixture.hpp"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QQmlComponent>
#include <QUrl>

#include <gtest/gtest.h>

#include "app/shell/direct_system_extension.hpp"
#include "app/shell/view_engine.hpp"
#include "app/system/recording_user_notifier.hpp"
#include "app/system/scripted_extension_activator.hpp"
#include "platform/tunnelhost/tunnel_manager_client.hpp"
#include "tests/support/test_identity.hpp"

namespace qm::test {

ViewFixture::ViewFixture() {
    CoreServices::Options options;
    options.identity = identityUnder(home_.path());
    options.threads = 1;
    services_ = std::make_unique<CoreServices>(std::move(options));
    // No tunnel daemon listens at the fixture's socket.
    VPNModel::Connections connections;
    connections.tunnels = std::make_shared<TunnelManagerClient>(services_->runtime().executor(),
                                                                (home_.path() / "no-daemon.sock").string());
    connections.systemExtension = std::make_shared<DirectSystemExtension>(
        std::make_shared<ScriptedExtensionActivator>(mainActor_.get_executor()), DirectSystemExtension::Location{});
    connections.notifier = std::make_shared<RecordingUserNotifier>();
    connections.requests = services_->requests();
    model_ = std::make_unique<VPNModel>(*services_, mainActor_.get_executor(), connections);
    engine_ = std::make_unique<QQmlEngine>();
    setUpViewEngine(*engine_);
}

ViewFixture::~ViewFixture() {
    window_.reset();
    engine_.reset();
    model_.reset();
}

QQuickWindow* ViewFixture::createWindow(const QByteArray& qml) {
    QQmlComponent component(engine_.get());
    component.setData(qml, QUrl(QStringLiteral("qrc:/test/View.qml")));
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model_.get())}}));
    if (!object) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    window_.reset(qobject_cast<QQuickWindow*>(object.release()));
    if (!window_) {
        ADD_FAILURE() << "the view is not a window";
        return nullptr;
    }
    window_->show();
    processUntil([&] { return window_->isExposed(); });
    QCoreApplication::processEvents();
    return window_.get();
}

QQuickItem* ViewFixture::createItem(const QByteArray& item, int width, int height) {
    const QByteArray qml = "import QtQuick\nimport QtQuick.Window\nimport Quillmere\nWindow { color: \"white\"; width: " +
                           QByteArray::number(width) + "; height: " + QByteArray::number(height) + "\n" + item +
                           "\n}\n";
    if (!createWindow(qml)) return nullptr;
    const auto children = window_->contentItem()->childItems();
    return children.isEmpty() ? nullptr : children.first();
}

QQuickWindow* ViewFixture::openMainWindow() {
    QQmlComponent component(engine_.get(), QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/shell/MainWindow.qml")));
    std::unique_ptr<QObject> object(
        component.createWithInitialProperties({{QStringLiteral("model"), QVariant::fromValue(model_.get())}}));
    if (!object) {
        ADD_FAILURE() << component.errorString().toStdString();
        return nullptr;
    }
    window_.reset(qobject_cast<QQuickWindow*>(object.release()));
    processUntil([&] { return window_ && window_->isExposed(); });
    QCoreApplication::processEvents();
    return window_.get();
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
    if (!root || !root->isVisible()) return texts;
    if (root->inherits("QQuickText")) texts.append(root->property("text").toString());
    for (QQuickItem* child : root->childItems()) texts.append(visibleTexts(child));
    return texts;
}

bool processUntil(const std::function<bool()>& condition, int milliseconds) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

}  // namespace qm::test
