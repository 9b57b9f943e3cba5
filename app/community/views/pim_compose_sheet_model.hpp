// The sheet in which the user publishes a new cat photo: the photo from the
// desktop's file dialog (started in Pictures, or where it last was) or from
// the camera, prepared into the upload JPEG at once; then the cat's name, a
// caption and a category; then the publication, after which the feed goes
// back to its unfiltered first page and the sheet closes.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>

// Asio's cancellation signal has a member named like Qt's "emit" macro.
#pragma push_macro("emit")
#undef emit
#include "app/community/model/pim_api.hpp"
#include "app/shell/photo_file_reader.hpp"
#pragma pop_macro("emit")

#include <QByteArray>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <QtQml/qqmlregistration.h>

#include "app/connection/model_task.hpp"
#include "app/core/qt_executor.hpp"
#include "platform/core/bytes.hpp"

namespace qm {

class AppContext;
class PhotoSources;
class PimCommunityModel;
class PimCommunityPresenter;

namespace ComposeTexts {
inline constexpr const char* title = "Новая публикация";
inline constexpr const char* choosePrompt = "Сначала выбери фотографию котика";
inline constexpr const char* choosePhoto = "Выбрать фото";
inline constexpr const char* replacePhoto = "Заменить фото";
inline constexpr const char* fromFiles = "Из файлов";
inline constexpr const char* camera = "Снять на камеру";
inline constexpr const char* preparing = "Готовим фотографию…";
inline constexpr const char* backToForm = "Назад к параметрам";
inline constexpr const char* namePlaceholder = "Как зовут котика?";
inline constexpr const char* nameLabel = "Имя котика";
inline constexpr const char* captionPlaceholder = "Расскажи о нём";
inline constexpr const char* captionLabel = "Подпись к фото";
inline constexpr const char* category = "Категория";
inline constexpr const char* rules =
    "Публикуй свои фотографии котиков. Без личных данных других людей и оскорблений.";
inline constexpr const char* share = "Поделиться";
inline constexpr const char* sharing = "Знакомим всех с котиком…";
inline constexpr const char* tooLarge = "Выберите фотографию до 40 МБ";
inline constexpr const char* defaultMood = "Другие";
}  // namespace ComposeTexts

// Made by PimComposeSheet.qml for each presentation, so every opening starts
// on the photo-source page with nothing typed; lives on the Qt thread.
//
// Pages: the photo sources (choosingPhoto) until a photo has been prepared,
// then the form; "Заменить фото" goes back, "Назад к параметрам" forward
// again while a photo is there.
//
// Photos: a chosen file is read off the Qt thread (regular files only, never
// past 40,000,000 bytes, see PhotoSources) and prepared off it too
// (preparePhotoForUpload); `preparing` is set meanwhile for every source, so
// nothing else starts and the sheet cannot be closed by Escape. A failure
// shows its text and keeps the photo, the fields and the keys held.
//
// Publishing: the request id is the key of one payload (photo, name,
// caption, category). Sending that same payload again, after any failure,
// sends its key again, so a post the service made without our hearing of it
// is not made twice; a changed payload is another post and gets a key of its
// own, so the service can never answer it with the earlier post. The
// publication runs on the community model's executor: closing the sheet does
// not stop it, and on success the model is still put back on the unfiltered
// feed, reloaded, and the feed told (its presenter's shared()).
class PimComposeSheetModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_MOC_INCLUDE("app/shell/app_context.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_community_presenter.hpp")
    Q_MOC_INCLUDE("app/community/views/pim_community_model.hpp")
    // The app's objects: the community model, the photo reads.
    Q_PROPERTY(qm::AppContext* app READ app WRITE setApp NOTIFY appChanged)
    // The community model the post goes through (the feed's own); none: the app's.
    Q_PROPERTY(qm::PimCommunityModel* community READ community WRITE setCommunity NOTIFY communityChanged)
    // The feed that presented the sheet: told when a publication went through.
    Q_PROPERTY(qm::PimCommunityPresenter* presenter READ presenter WRITE setPresenter NOTIFY presenterChanged)
    // The camera sheet is shown.
    Q_PROPERTY(bool camera READ camera WRITE setCamera NOTIFY cameraChanged)
    Q_PROPERTY(bool preparing READ preparing NOTIFY preparingChanged)
    Q_PROPERTY(bool choosingPhoto READ choosingPhoto NOTIFY choosingPhotoChanged)
    Q_PROPERTY(bool hasPhoto READ hasPhoto NOTIFY photoChanged)
    // The prepared photo as the sheet shows it: fitted into the full width
    // and 290 points, its corners rounded; null when the bytes do not decode.
    Q_PROPERTY(QImage photo READ photo NOTIFY photoChanged)
    // The size in points the photo takes.
    Q_PROPERTY(QSizeF photoSize READ photoSize NOTIFY photoChanged)
    Q_PROPERTY(QString name READ name WRITE setName NOTIFY nameChanged)
    Q_PROPERTY(QString caption READ caption WRITE setCaption NOTIFY captionChanged)
    Q_PROPERTY(QString mood READ mood WRITE setMood NOTIFY moodChanged)
    // The community model's categories, in its order.
    Q_PROPERTY(QStringList categories READ categories NOTIFY categoriesChanged)
    Q_PROPERTY(bool busy READ busy NOTIFY busyChanged)
    // Busy or preparing: the content takes no input and Escape does not close.
    Q_PROPERTY(bool working READ working NOTIFY workingChanged)
    Q_PROPERTY(QString error READ error NOTIFY errorChanged)
    Q_PROPERTY(bool hasError READ hasError NOTIFY errorChanged)
    Q_PROPERTY(bool canShare READ canShare NOTIFY canShareChanged)
    Q_PROPERTY(QString pickerTitle READ pickerTitle NOTIFY photoChanged)
    Q_PROPERTY(QString shareTitle READ shareTitle NOTIFY busyChanged)
    // Every fixed text, by the names of ComposeTexts.
    Q_PROPERTY(QVariantMap texts READ texts CONSTANT)

public:
    // The sheet's photo area: the body's width less its padding, and the
    // highest a photo is shown.
    static constexpr double photoWidth = 432;
    static constexpr double photoMaxHeight = 290;
    static constexpr double photoRadius = 22;

    struct Services {
        PimCommunityModel* community = nullptr;  // none: the one set already
        PhotoSources* files = nullptr;
        QtExecutor executor;
        // Called once a publication went through, after the feed reloaded.
        std::function<void()> shared = {};
    };

    explicit PimComposeSheetModel(QObject* parent = nullptr);
    ~PimComposeSheetModel() override;

    AppContext* app() const noexcept { return app_; }
    void setApp(AppContext* app);
    PimCommunityModel* community() const;
    void setCommunity(PimCommunityModel* community);
    PimCommunityPresenter* presenter() const;
    void setPresenter(PimCommunityPresenter* presenter);
    // Without an AppContext (tests, the screenshot tool).
    void use(Services services);

    bool camera() const noexcept { return camera_; }
    void setCamera(bool camera);
    bool preparing() const noexcept { return preparing_; }
    bool choosingPhoto() const noexcept { return choosingPhoto_; }
    bool hasPhoto() const noexcept { return jpeg_.has_value(); }
    const std::optional<Bytes>& jpeg() const noexcept { return jpeg_; }
    const QImage& photo() const noexcept { return photo_; }
    QSizeF photoSize() const;
    const QString& name() const noexcept { return name_; }
    void setName(const QString& name);
    const QString& caption() const noexcept { return caption_; }
    void setCaption(const QString& caption);
    const QString& mood() const noexcept { return mood_; }
    void setMood(const QString& mood);
    QStringList categories() const;
    bool busy() const noexcept { return busy_; }
    bool working() const noexcept { return busy_ || preparing_; }
    QString error() const { return error_.value_or(QString()); }
    bool hasError() const noexcept { return error_.has_value(); }
    bool canShare() const;
    QString pickerTitle() const;
    QString shareTitle() const;
    static QVariantMap texts();
    // The key the last publication attempt carried (before any: the key the
    // first payload will get).
    const std::string& requestID() const noexcept { return requestID_; }

    // Whether a name counts as empty: nothing left once spaces (every space
    // separator) and tabs are taken from both ends; line breaks stay.
    static bool nameIsBlank(const QString& name);
    // The category the picker shows for `mood`: itself when it is one of
    // `categories`, else the first category, else "Другие".
    static QString fixedMood(const QString& mood, const QStringList& categories);

    // --- The sheet's operations ---
    // A photo chosen with the photo picker (the file dialog in Pictures).
    Q_INVOKABLE void loadPickedPhoto(const QUrl& file);
    // A file chosen with "Из файлов": over 40,000,000 bytes is refused with
    // "Выберите фотографию до 40 МБ" before it is read.
    Q_INVOKABLE void importFile(const QUrl& file);
    // The camera sheet's completion: it closes; a failure's text is shown,
    // a photo's bytes are prepared like any other source's.
    Q_INVOKABLE void acceptCameraResult(bool success, const QByteArray& bytes, const QString& errorText);
    // "Поделиться".
    Q_INVOKABLE void share();
    // The category picker is shown: the mood becomes one it offers.
    Q_INVOKABLE void fixMood();
    // "Заменить фото" on the form, "Назад к параметрам" on the sources.
    Q_INVOKABLE void showPhotoSources();
    Q_INVOKABLE void showForm();

    // Shows `jpeg` (already prepared) on the form with the fields given, with
    // nothing asked of the service (the screenshot tool's pictures).
    void showPreview(Bytes jpeg, const QString& name, const QString& caption);

signals:
    void appChanged();
    void communityChanged();
    void presenterChanged();
    void cameraChanged();
    void preparingChanged();
    void choosingPhotoChanged();
    void photoChanged();
    void nameChanged();
    void captionChanged();
    void moodChanged();
    void categoriesChanged();
    void busyChanged();
    void workingChanged();
    void errorChanged();
    void canShareChanged();
    // The publication went through: the sheet closes.
    void dismissRequested();

private:
    // Reads `file` (none: takes `bytes`) and prepares the photo.
    boost::asio::awaitable<void> prepare(std::optional<QUrl> file, PhotoFileTexts texts, Bytes bytes);
    static boost::asio::awaitable<void> publish(QPointer<PimComposeSheetModel> self,
                                                QPointer<PimCommunityModel> community, Bytes jpeg,
                                                std::string name, std::string caption, std::string mood,
                                                std::string requestID, std::function<void()> shared);
    // The key of the payload as it stands.
    std::string keyOfPayload();
    void startPreparing(std::optional<QUrl> file, PhotoFileTexts texts, Bytes bytes);
    void setPhoto(Bytes jpeg);
    void setPreparing(bool preparing);
    void setChoosingPhoto(bool choosing);
    void setBusy(bool busy);
    void setError(std::optional<QString> error);
    // Emits canShareChanged (and workingChanged) when the answer moved.
    template <class Change>
    void changing(Change&& change);

    QPointer<AppContext> app_;
    QPointer<PimCommunityPresenter> presenter_;
    std::optional<Services> services_;
    QPointer<PimCommunityModel> community_;
    std::optional<QtExecutor> executor_;
    std::vector<ModelTask> tasks_;
    QMetaObject::Connection categoriesWatch_;

    bool camera_ = false;
    bool preparing_ = false;
    bool choosingPhoto_ = true;
    std::optional<Bytes> jpeg_;
    QImage photo_;
    QString name_;
    QString caption_;
    QString mood_ = QString::fromUtf8(ComposeTexts::defaultMood);
    bool busy_ = false;
    std::optional<QString> error_;
    std::string requestID_;
    // The key of every payload sent from this presentation, by its digest.
    std::map<std::string, std::string> keys_;
};

}  // namespace qm
