// The product's web site: its host (a build setting, which a development
// build's environment may override) and the pages the app opens there.
#pragma once

#include <string>

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

class QQmlEngine;

namespace qm {

class ProductSite : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl privacyPage READ currentPrivacyPage NOTIFY webHostChanged)

public:
    using QObject::QObject;

    // The host the app was built for (CMake's QUILLMERE_WEB_HOST).
    static std::string webHost();
    // "https://<host>/privacy.html" of the built-in host; empty when the
    // host setting is not a host.
    static QUrl privacyPage();
    static QUrl privacyPageOf(const std::string& host);

    // Makes the views of `engine` open the pages of `host` (a development
    // build's override) in place of the built-in one.
    static void useWebHost(QQmlEngine& engine, const std::string& host);

    QUrl currentPrivacyPage() const { return privacyPageOf(host_); }

Q_SIGNALS:
    void webHostChanged();

private:
    std::string host_ = webHost();
};

}  // namespace qm
