// The product's web site: its host (a build setting) and the pages the app opens there.
#pragma once

#include <string>

#include <QObject>
#include <QUrl>
#include <QtQml/qqmlregistration.h>

namespace qm {

class ProductSite : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QUrl privacyPage READ privacyPage CONSTANT)

public:
    using QObject::QObject;

    // The host the app was built for (CMake's QUILLMERE_WEB_HOST).
    static std::string webHost();
    // "https://<host>/privacy.html"; empty when the host setting is not a host.
    static QUrl privacyPage();
};

}  // namespace qm
