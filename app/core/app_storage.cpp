#include "app/core/app_storage.hpp"

#include <QDebug>

#include "platform/core/error.hpp"
#include "platform/store/defaults_store.hpp"

namespace qm {

void AppStorage::setKey(const QString& key) {
    if (key == key_) return;
    const QString before = value();
    key_ = key;
    const auto stored = DefaultsStore::standard().string(key_.toStdString());
    stored_ = stored.value ? QString::fromStdString(*stored.value) : QString();
    emit keyChanged();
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
    try {
        DefaultsStore::standard().setString(key_.toStdString(), value.toStdString());
    } catch (const Error& e) {
        qWarning() << "Cannot store" << key_ << ":" << e.what();
        return;
    }
    const QString before = this->value();
    // A stored empty text is still a stored value: keep it apart from "none".
    stored_ = value.isNull() ? QString(QLatin1String("")) : value;
    if (this->value() != before) emit valueChanged();
}

}  // namespace qm
