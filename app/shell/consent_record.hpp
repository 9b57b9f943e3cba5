// The names of the stored VPN-data consent, for the views.
#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "shared/controlplane/vpn_data_consent.hpp"

namespace qm {

// Where the consent is stored and the value that means "agreed" (see
// shared/controlplane/vpn_data_consent.hpp), so the gate and
// hasVPNDataConsent() share one text.
class ConsentRecord : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    Q_PROPERTY(QString key READ key CONSTANT)
    Q_PROPERTY(QString agreedValue READ agreedValue CONSTANT)

public:
    using QObject::QObject;

    static QString key() { return QString::fromUtf8(vpnDataConsentKey.data(), vpnDataConsentKey.size()); }
    static QString agreedValue() {
        return QString::fromUtf8(vpnDataConsentVersion.data(), vpnDataConsentVersion.size());
    }
};

}  // namespace qm
