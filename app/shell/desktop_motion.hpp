// Whether the desktop asks apps to reduce motion: GNOME's "enable-animations"
// switched off, as the desktop portal's settings give it. Where no portal
// answers (no session bus, no portal, another desktop) animations run.
#pragma once

#include <optional>

#include <QDBusVariant>
#include <QObject>
#include <QVariant>
#include <QtQml/qqmlregistration.h>

class QJSEngine;
class QQmlEngine;

namespace qm {

class PimMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_SINGLETON
    // Views that animate on their own (a press scale) skip the animation
    // while this is true, and still change.
    Q_PROPERTY(bool reduceMotion READ reduceMotion WRITE setReduceMotion NOTIFY reduceMotionChanged)

public:
    // One per engine; it asks the portal once and follows its changes.
    static PimMotion* create(QQmlEngine* engine, QJSEngine*);

    bool reduceMotion() const noexcept { return reduceMotion_; }
    // Set by the portal's answers, or by a test.
    void setReduceMotion(bool value);

    // The portal's value of "enable-animations" (a boolean, possibly wrapped
    // in variants) as reduce motion; none when it is not a boolean.
    static std::optional<bool> reduceMotionFrom(const QVariant& enableAnimations);

signals:
    void reduceMotionChanged();

private slots:
    void settingChanged(const QString& group, const QString& key, const QDBusVariant& value);

private:
    explicit PimMotion(QObject* parent = nullptr);
    void askPortal();

    bool reduceMotion_ = false;
};

}  // namespace qm
