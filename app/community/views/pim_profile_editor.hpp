// The profile editor of the profile sheet: the community profile being edited
// (user name, display name, bio), its save, the retry after a failed load,
// the avatar chosen from a photo or a file (uploaded as a prepared JPEG) or
// removed, and the hidden authors shown again. PimProfileEditPage.qml lays
// it out; the sheet makes one per presentation:
//
//     PimProfileEditor {
//         id: editor
//         model: app.communityModel
//         photos: app.photos
//         onSaved: sheet.showPage("profile")
//     }
//
// and calls takeOpeningLoad() after its first profile load, fillDraft()
// each time the profile card opens the editor.
#pragma once

#include <exception>
#include <optional>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include <boost/asio/awaitable.hpp>
#pragma pop_macro("emit")

#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>
#include <QVariant>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/community/model/community_records.hpp"
#include "app/shell/photo_sources.hpp"
#include "platform/core/bytes.hpp"

namespace qm {

class PimCommunityModel;

namespace ProfileEditorTexts {
inline constexpr const char* avatarHint = "Фото будет видно в ленте и комментариях на всех устройствах.";
inline constexpr const char* changePhoto = "Изменить фото";
inline constexpr const char* chooseFile = "Выбрать файл";
inline constexpr const char* deletePhoto = "Удалить фото";
inline constexpr const char* uploading = "Сохраняем фото…";
inline constexpr const char* usernameTitle = "Юзернейм";
inline constexpr const char* usernamePlaceholder = "pawlover";
inline constexpr const char* usernameHint = "3–24 латинские буквы, цифры и _. Юзернейм виден другим людям.";
inline constexpr const char* displayNameTitle = "Как тебя зовут";
inline constexpr const char* displayNamePlaceholder = "Имя в ленте";
inline constexpr const char* bioTitle = "О себе";
inline constexpr const char* bioPlaceholder = "Например: живу с двумя котами";
inline constexpr const char* save = "Сохранить профиль";
inline constexpr const char* saving = "Сохраняем…";
inline constexpr const char* hiddenAuthors = "Скрытые авторы";
inline constexpr const char* showAuthor = "Показывать";
inline constexpr const char* retry = "Повторить загрузку профиля";
// A chosen file over the limit (a photo over it cannot be opened).
inline constexpr const char* fileTooLarge = "Выберите фото до 40 МБ";
}  // namespace ProfileEditorTexts

// Lives on the Qt thread. Its work runs as tasks of the community model, not
// of the editor: a save or an upload that the user started goes on when the
// sheet closes, and its answer still reaches the model; what it would have
// changed of the editor is then dropped.
//
// States: `ready` turns true only when a profile load ends without error
// (takeOpeningLoad, reloadProfile); until then, and while `saving` or
// `uploadingAvatar`, the avatar controls and the save button are off
// (canChange). At most one avatar upload runs: another photo chosen
// meanwhile is dropped.
//
// An avatar upload or removal whose answer came after a profile load (the
// model then drops the answer as stale) did reach the service: it is not a
// failure. The editor then loads the profile once more, so the model shows
// what the service holds, and takes the avatar from there.
class PimProfileEditor : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    Q_MOC_INCLUDE("app/shell/photo_sources.hpp")
    Q_PROPERTY(qm::PimCommunityModel* model READ model WRITE setModel NOTIFY modelChanged)
    // Where chosen photos are read (the app's PhotoSources).
    Q_PROPERTY(qm::PhotoSources* photos READ photos WRITE setPhotos NOTIFY photosChanged)
    // username, displayName, bio and avatar ("" when none).
    Q_PROPERTY(QVariantMap draft READ draftValue NOTIFY draftChanged)
    Q_PROPERTY(bool ready READ ready NOTIFY readyChanged)
    Q_PROPERTY(bool saving READ saving NOTIFY savingChanged)
    // The last failure's text, "" while there is none (hasError).
    Q_PROPERTY(QString error READ errorValue NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool uploadingAvatar READ uploadingAvatar NOTIFY uploadingAvatarChanged)
    // Set to present the file chooser; the page lowers it when the chooser closes.
    Q_PROPERTY(bool avatarFile READ avatarFile WRITE setAvatarFile NOTIFY avatarFileChanged)
    // The photo chosen with "Изменить фото" (a local file URL); each change
    // to another photo loads it (loadAvatarPhoto). Cleared after an upload.
    Q_PROPERTY(QUrl avatarPhoto READ avatarPhoto WRITE setAvatarPhoto NOTIFY avatarPhotoChanged)
    // The avatar controls and the save button may be used.
    Q_PROPERTY(bool canChange READ canChange NOTIFY canChangeChanged)
    Q_PROPERTY(QString saveTitle READ saveTitle NOTIFY savingChanged)
    // The model's profile has an avatar ("Удалить фото" is offered).
    Q_PROPERTY(bool hasAvatar READ hasAvatar NOTIFY hasAvatarChanged)
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    explicit PimProfileEditor(QObject* parent = nullptr);
    ~PimProfileEditor() override;

    PimCommunityModel* model() const noexcept { return model_; }
    void setModel(PimCommunityModel* model);
    PhotoSources* photos() const noexcept { return photos_; }
    void setPhotos(PhotoSources* photos);

    const PimProfile& draft() const noexcept { return draft_; }
    QVariantMap draftValue() const;
    bool ready() const noexcept { return ready_; }
    bool saving() const noexcept { return saving_; }
    const std::optional<QString>& error() const noexcept { return error_; }
    QString errorValue() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    bool uploadingAvatar() const noexcept { return uploadingAvatar_; }
    bool avatarFile() const noexcept { return avatarFile_; }
    void setAvatarFile(bool value);
    const QUrl& avatarPhoto() const noexcept { return avatarPhoto_; }
    void setAvatarPhoto(const QUrl& photo);
    bool canChange() const noexcept { return ready_ && !saving_ && !uploadingAvatar_; }
    QString saveTitle() const;
    bool hasAvatar() const;
    static QVariantMap texts();

    // The save request's body: the three texts exactly as typed.
    static json::Json saveBody(const PimProfile& draft);

    // --- What the sheet calls ---
    // draft = the model's profile (the profile card opens the editor).
    Q_INVOKABLE void fillDraft();
    // After the sheet's first profile load: draft = the model's profile,
    // error = the model's error, ready when there is none.
    Q_INVOKABLE void takeOpeningLoad();

    // --- What the page calls ---
    // A text field's edit: `field` is "username", "displayName" or "bio".
    Q_INVOKABLE void setDraftText(const QString& field, const QString& text);
    // "Сохранить профиль": POST "profile" with the draft; on success the
    // model's profile becomes the answer and saved() follows.
    Q_INVOKABLE void save();
    // "Повторить загрузку профиля": loads the profile, then refills the
    // draft (what was typed is replaced) and `ready` and `error`.
    Q_INVOKABLE void reloadProfile();
    // "Показывать": shows the author's posts again (a hidden-authors row's
    // "author" map).
    Q_INVOKABLE void unhideAuthor(const QVariant& author);
    // The confirmed removal of the avatar.
    Q_INVOKABLE void deleteAvatar();
    // The file chooser's file (the file importer).
    Q_INVOKABLE void importAvatarFile(const QUrl& file);

    // The same as tasks the caller awaits (the tests).
    boost::asio::awaitable<void> saveProfile();
    boost::asio::awaitable<void> reload();
    // The photo chosen with the picker: read (bounded), then uploaded; a
    // photo that cannot be read shows its failure and stays chosen.
    boost::asio::awaitable<void> loadAvatarPhoto(QUrl photo);
    // A chosen file: refused over 40,000,000 bytes before it is read, then
    // read and uploaded.
    boost::asio::awaitable<void> importFile(QUrl file);
    // The bytes of a chosen image, prepared and uploaded as the avatar.
    boost::asio::awaitable<void> uploadAvatar(Bytes bytes);
    boost::asio::awaitable<void> removeAvatar();

    // The screenshot tool's pictures, without a service: a sample profile
    // "loaded" (the model shows it too), a "failed" load, or "uploading" a
    // photo.
    Q_INVOKABLE void preview(const QString& state);

Q_SIGNALS:
    void modelChanged();
    void photosChanged();
    void draftChanged();
    void readyChanged();
    void savingChanged();
    void errorChanged();
    void uploadingAvatarChanged();
    void avatarFileChanged();
    void avatarPhotoChanged();
    void canChangeChanged();
    void hasAvatarChanged();
    // A save succeeded: the sheet shows its main menu.
    void saved();

private:
    // Runs `body` as a task of the model (it outlives the editor).
    void start(boost::asio::awaitable<void> body);
    // The task's end of a save, once the model holds the answer.
    void finishSave(std::exception_ptr failure);
    // Publishes a failure (a cancellation included) as `error`.
    void showFailure(const std::exception_ptr& failure);
    // The avatar change is over: `stale` when the model dropped its answer.
    boost::asio::awaitable<void> endAvatarChange(std::exception_ptr failure, bool removal);
    void setDraft(PimProfile draft);
    void setReady(bool value);
    void setSaving(bool value);
    void setError(std::optional<QString> text);
    void setUploadingAvatar(bool value);
    // Emits canChangeChanged when canChange() moved away from `before`.
    void followCanChange(bool before);

    QPointer<PimCommunityModel> model_;
    QPointer<PhotoSources> photos_;
    PimProfile draft_;
    bool ready_ = false;
    bool saving_ = false;
    std::optional<QString> error_;
    bool uploadingAvatar_ = false;
    bool avatarFile_ = false;
    QUrl avatarPhoto_;
    QMetaObject::Connection profileConnection_;
};

}  // namespace qm
