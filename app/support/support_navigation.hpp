#pragma once

// The app's one support-navigation object: raising `presented` asks the app
// scene to show the support chat sheet.

#include <QObject>

namespace qm {

// Lives on the Qt thread. The app's main makes the one instance and hands it
// to whoever opens the chat; the chat's sheet binds to `presented` and
// lowers it again when the user closes the sheet.
class SupportNavigation : public QObject {
    Q_OBJECT
    Q_PROPERTY(bool presented READ presented WRITE setPresented NOTIFY presentedChanged)

public:
    explicit SupportNavigation(QObject* parent = nullptr) : QObject(parent) {}

    bool presented() const noexcept { return presented_; }
    // Emits presentedChanged only on a real change.
    void setPresented(bool value);

signals:
    void presentedChanged();

private:
    bool presented_ = false;
};

}  // namespace qm
