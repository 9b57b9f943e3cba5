// The product's web site: its host (a build setting, which a development
// build's environment may override) and the pages the app opens there.
#pragma once

#include <string>
#include <utility>

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace qm {

class ProductSite : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl privacyPage READ currentPrivacyPage NOTIFY webHostChanged)
    // The host whose pages the app opens (the web account's links too).
    Q_PROPERTY(QString webHost READ currentWebHost NOTIFY webHostChanged)

public:
    // The host the app was built for (CMake's QUILLMERE_WEB_HOST).
    static std::string webHost();
    // "https://<host>/privacy.html" of the built-in host; empty when the
    // host setting is not a host.
    static QUrl privacyPage();
    static QUrl privacyPageOf(const std::string& host);

    // Makes the views of `engine` open the pages of `host` (a development
    // build's override) in place of the built-in one. May come before the
    // views first import the app's module (its types are registered then).
    static void useWebHost(QQmlEngine& engine, const std::string& host);

    // The engine's instance, with the host given to useWebHost if any.
    static ProductSite* create(QQmlEngine* engine, QJSEngine*);

    QUrl currentPrivacyPage() const { return privacyPageOf(host_); }
    QString currentWebHost() const { return QString::fromStdString(host_); }

Q_SIGNALS:
    void webHostChanged();

private:
    // Made only by create(): the engine's host is read there.
    explicit ProductSite(std::string host) : host_(std::move(host)) {}

    std::string host_;
};

}  // namespace qm
