/*
 * Mirrors one entry of the user defaults in stored_, so that reading the value never goes back to
 * the store. The setters take the visible value before they change the cache and emit
 * valueChanged() only if it differs afterwards. Writing goes to the store first; the cache follows
 * only once that succeeded.
 */
#include "app/core/app_storage.hpp"

#include <QDebug>

#include "platform/core/error.hpp"

namespace qm {

QString AppStorage::storedText() const {
    if (!defaults_) return QString();
    const auto stored = defaults_->string(key_.toStdString());
    return stored.value ? QString::fromStdString(*stored.value) : QString();
}

void AppStorage::setKey(const QString& key) {
    if (key == key_) return;
    const QString before = value();
    key_ = key;
    stored_ = storedText();
    emit keyChanged();
    if (value() != before) emit valueChanged();
}

void AppStorage::setModel(VPNModel* model) {
    if (model == model_) return;
    const QString before = value();
    model_ = model;
    if (model) {
        defaults_ = model->defaults();
    } else {
        defaults_.reset();
    }
    // Key and model may arrive in either order. With no key yet there is nothing to look up, and
    // setKey() does the reading later.
    stored_ = key_.isEmpty() ? QString() : storedText();
    emit modelChanged();
    if (value() != before) emit valueChanged();
}

void AppStorage::setDefaultValue(const QString& value) {
    if (value == defaultValue_) return;
    const QString before = this->value();
    defaultValue_ = value;
    emit defaultValueChanged();
    if (this->value() != before) emit valueChanged();
}

void AppStorage::setValue(const QString& value) {
    if (key_.isEmpty()) {
        qWarning() << "AppStorage: a value was written before its key was set";
        return;
    }
    if (!defaults_) {
        qWarning() << "AppStorage: a value was written before its model was set";
        return;
    }
    try {
        defaults_->setString(key_.toStdString(), value.toStdString());
    } catch (const Error& e) {
        qWarning() << "Cannot store" << key_ << ":" << e.what();
        return;
    }
    const QString before = this->value();
    // A stored empty text is still a stored value: keep it apart from "none".
    stored_ = value.isNull() ? QString(QLatin1String("")) : value;
    // Writing a text equal to the default while nothing is stored does store it, but emits
    // nothing, as the visible text stays the same.
    if (this->value() != before) emit valueChanged();
}

}  // namespace qm
