// A text value in the user defaults that QML binds to and writes.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include "app/connection/vpn_model.hpp"
#include "platform/store/defaults_store.hpp"

namespace qm {

// One key of the user defaults as a bindable text: `value` is the text stored
// under `key`, or `defaultValue` when none is stored or the stored value is
// not text. The defaults are those of the program of `model` (the view's
// model), whichever of the two is set first. Writing `value` stores it and
// notifies at once, so bindings (a gate choosing its screen) follow the write
// in the same turn of the event loop. It reads the defaults when the key (or
// the model) is set and keeps what it wrote; changes made by other processes
// meanwhile are not seen.
class AppStorage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString key READ key WRITE setKey NOTIFY keyChanged REQUIRED)
    Q_PROPERTY(VPNModel* model READ model WRITE setModel NOTIFY modelChanged REQUIRED)
    Q_PROPERTY(QString defaultValue READ defaultValue WRITE setDefaultValue NOTIFY defaultValueChanged)
    Q_PROPERTY(QString value READ value WRITE setValue NOTIFY valueChanged)

public:
    using QObject::QObject;

    const QString& key() const noexcept { return key_; }
    void setKey(const QString& key);
    VPNModel* model() const noexcept { return model_; }
    void setModel(VPNModel* model);
    const QString& defaultValue() const noexcept { return defaultValue_; }
    void setDefaultValue(const QString& value);
    QString value() const { return stored_.isNull() ? defaultValue_ : stored_; }
    // When the defaults cannot be written (or are not known yet) the value
    // stays as it was, so the screen keeps showing what is really stored; the
    // failure is logged.
    void setValue(const QString& value);

signals:
    void keyChanged();
    void modelChanged();
    void defaultValueChanged();
    void valueChanged();

private:
    // The text stored under the key; null without defaults or a text.
    QString storedText() const;

    QString key_;
    QPointer<VPNModel> model_;
    std::optional<DefaultsStore> defaults_;  // the model's, once it is set
    QString defaultValue_;
    QString stored_;  // null when nothing (or no text) is stored
};

}  // namespace qm
