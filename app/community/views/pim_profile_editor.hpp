// The profile editor's state as the profile sheet sees it: the draft being
// edited, whether the opening load succeeded, the save and avatar work in
// flight and the editor's last failure. The sheet fills the draft when the
// editor opens and after its opening load.
#pragma once

#include <optional>

#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/community/model/community_records.hpp"

namespace qm {

class PimCommunityModel;

// Owned by one profile sheet, on the Qt thread.
class PimProfileEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("The profile sheet makes its editor.")
    Q_PROPERTY(QVariantMap draft READ draftValue NOTIFY draftChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    Q_PROPERTY(QString error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool uploadingAvatar READ uploadingAvatar NOTIFY uploadingAvatarChanged)
    Q_PROPERTY(bool avatarFile READ avatarFile WRITE setAvatarFile NOTIFY avatarFileChanged)

public:
    explicit PimProfileEditor(QObject* parent = nullptr);

    void setModel(PimCommunityModel* model) { model_ = model; }

    const PimProfile& draft() const noexcept { return draft_; }
    QVariantMap draftValue() const;
    bool ready() const noexcept { return ready_; }
    bool saving() const noexcept { return saving_; }
    const std::optional<QString>& error() const noexcept { return error_; }
    QString errorValue() const { return error_.value_or(QString()); }
    bool uploadingAvatar() const noexcept { return uploadingAvatar_; }
    bool avatarFile() const noexcept { return avatarFile_; }
    void setAvatarFile(bool value);

    // The draft becomes the model's profile (the profile card opens the editor).
    Q_INVOKABLE void fillDraft();
    // After the sheet's opening profile load: the draft becomes the model's
    // profile, the error the model's, and the editor is ready without one.
    void takeOpeningLoad();
    // The confirmed removal of the avatar.
    Q_INVOKABLE void deleteAvatar();

signals:
    void draftChanged();
    void readyChanged();
    void savingChanged();
    void errorChanged();
    void uploadingAvatarChanged();
    void avatarFileChanged();

private:
    void setDraft(PimProfile draft);
    void setReady(bool ready);
    void setError(std::optional<QString> error);

    QPointer<PimCommunityModel> model_;
    PimProfile draft_;
    bool ready_ = false;
    bool saving_ = false;
    std::optional<QString> error_;
    bool uploadingAvatar_ = false;
    bool avatarFile_ = false;
};

}  // namespace qm
