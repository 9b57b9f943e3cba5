#include "app/community/views/pim_profile_editor.hpp"

#include <functional>
#include <string>
#include <utility>

#include "app/community/model/prepare_photo_for_upload.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_record_variants.hpp"
#include "app/connection/model_task.hpp"
#include "app/shell/photo_sources.hpp"

// GCC 12 pairs the coroutine frames' own operator new and delete in the
// ramp of some Asio coroutines and reports a mismatch that is not there.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace qm {

namespace asio = boost::asio;

namespace {

QString text(const char* utf8) { return QString::fromUtf8(utf8); }

// What a chosen photo is refused with: over the upload limit it could not be
// opened anyway; a file chosen as a file says how large it may be.
PhotoFileTexts photoTexts() {
    return {std::string(photoOpenFailedText), std::string(photoOpenFailedText)};
}
PhotoFileTexts fileTexts() {
    return {std::string(ProfileEditorTexts::fileTooLarge), std::string(photoOpenFailedText)};
}

}  // namespace

PimProfileEditor::PimProfileEditor(QObject* parent) : QObject(parent) {}

PimProfileEditor::~PimProfileEditor() = default;

void PimProfileEditor::setModel(PimCommunityModel* model) {
    if (model_ == model) return;
    if (profileConnection_) disconnect(profileConnection_);
    model_ = model;
    if (model) {
        profileConnection_ =
            connect(model, &PimCommunityModel::profileChanged, this, &PimProfileEditor::hasAvatarChanged);
    }
    Q_EMIT modelChanged();
    Q_EMIT hasAvatarChanged();
}

void PimProfileEditor::setPhotos(PhotoSources* photos) {
    if (photos_ == photos) return;
    photos_ = photos;
    Q_EMIT photosChanged();
}

QVariantMap PimProfileEditor::draftValue() const { return profileMap(draft_); }

QString PimProfileEditor::saveTitle() const {
    return text(saving_ ? ProfileEditorTexts::saving : ProfileEditorTexts::save);
}

bool PimProfileEditor::hasAvatar() const { return model_ && model_->profile().avatar.has_value(); }

QVariantMap PimProfileEditor::texts() {
    using namespace ProfileEditorTexts;
    return {{QStringLiteral("avatarHint"), text(avatarHint)},
            {QStringLiteral("changePhoto"), text(changePhoto)},
            {QStringLiteral("chooseFile"), text(chooseFile)},
            {QStringLiteral("deletePhoto"), text(deletePhoto)},
            {QStringLiteral("uploading"), text(uploading)},
            {QStringLiteral("usernameTitle"), text(usernameTitle)},
            {QStringLiteral("usernamePlaceholder"), text(usernamePlaceholder)},
            {QStringLiteral("usernameHint"), text(usernameHint)},
            {QStringLiteral("displayNameTitle"), text(displayNameTitle)},
            {QStringLiteral("displayNamePlaceholder"), text(displayNamePlaceholder)},
            {QStringLiteral("bioTitle"), text(bioTitle)},
            {QStringLiteral("bioPlaceholder"), text(bioPlaceholder)},
            {QStringLiteral("hiddenAuthors"), text(hiddenAuthors)},
            {QStringLiteral("showAuthor"), text(showAuthor)},
            {QStringLiteral("retry"), text(retry)}};
}

json::Json PimProfileEditor::saveBody(const PimProfile& draft) {
    json::Json body = json::Json::object();
    body["username"] = draft.username;
    body["displayName"] = draft.displayName;
    body["bio"] = draft.bio;
    return body;
}

// --- What the sheet calls ---

void PimProfileEditor::fillDraft() {
    if (model_) setDraft(model_->profile());
}

void PimProfileEditor::takeOpeningLoad() {
    if (!model_) return;
    setDraft(model_->profile());
    setError(model_->error());
    setReady(!error_.has_value());
}

// --- What the page calls ---

void PimProfileEditor::setDraftText(const QString& field, const QString& value) {
    PimProfile changed = draft_;
    const std::string typed = value.toStdString();
    if (field == QLatin1String("username")) {
        changed.username = typed;
    } else if (field == QLatin1String("displayName")) {
        changed.displayName = typed;
    } else if (field == QLatin1String("bio")) {
        changed.bio = typed;
    } else {
        return;
    }
    setDraft(std::move(changed));
}

void PimProfileEditor::start(asio::awaitable<void> body) {
    if (!model_) return;
    ModelTask::spawn(model_->executor(), std::move(body), [](std::exception_ptr failure) {
        // The operations publish their failures themselves; one escaping is a fault.
        if (failure && !isCancellationFailure(failure)) std::rethrow_exception(failure);
    });
}

void PimProfileEditor::save() {
    if (!model_ || saving_) return;
    // At once: the button is off before the task first runs.
    setSaving(true);
    setError(std::nullopt);
    start(saveProfile());
}

void PimProfileEditor::reloadProfile() { start(reload()); }

void PimProfileEditor::unhideAuthor(const QVariant& author) {
    if (model_) model_->startSetBlocked(author, false);
}

void PimProfileEditor::deleteAvatar() {
    if (!model_) return;
    setUploadingAvatar(true);
    start(removeAvatar());
}

void PimProfileEditor::importAvatarFile(const QUrl& file) { start(importFile(file)); }

void PimProfileEditor::setAvatarFile(bool value) {
    if (avatarFile_ == value) return;
    avatarFile_ = value;
    Q_EMIT avatarFileChanged();
}

void PimProfileEditor::setAvatarPhoto(const QUrl& photo) {
    // The same photo chosen again is no change, and loads nothing.
    if (avatarPhoto_ == photo) return;
    avatarPhoto_ = photo;
    Q_EMIT avatarPhotoChanged();
    if (!photo.isEmpty()) start(loadAvatarPhoto(photo));
}

// --- The operations ---
//
// Each runs on the model's executor and may outlive the editor: after every
// suspension it goes on only through `self`, once it checked the editor is
// still there; the model is there whenever it resumes.

asio::awaitable<void> PimProfileEditor::saveProfile() {
    QPointer<PimProfileEditor> self(this);
    PimCommunityModel* model = model_;
    if (!model) co_return;
    setSaving(true);
    setError(std::nullopt);
    // Named locals: GCC 12 destroys a temporary of a co_await expression twice.
    json::Json body = saveBody(draft_);
    std::optional<PimProfile> answer;
    std::exception_ptr failure;
    try {
        answer = co_await model->api().request<PimProfile>("profile", "POST", std::move(body));
    } catch (...) {
        failure = std::current_exception();
    }
    // The service holds the new profile: so does the model, sheet or not.
    if (answer) model->takeSavedProfile(std::move(*answer));
    if (self) self->finishSave(failure);
}

void PimProfileEditor::finishSave(std::exception_ptr failure) {
    if (failure) {
        // The page and what was typed stay, for a correction and a new try.
        showFailure(failure);
        setSaving(false);
        return;
    }
    Q_EMIT saved();
    setSaving(false);
}

asio::awaitable<void> PimProfileEditor::reload() {
    QPointer<PimProfileEditor> self(this);
    PimCommunityModel* model = model_;
    if (!model) co_return;
    // It never throws: a failure is left in the model's error.
    co_await model->loadProfile();
    if (self) self->takeOpeningLoad();
}

asio::awaitable<void> PimProfileEditor::loadAvatarPhoto(QUrl photo) {
    QPointer<PimProfileEditor> self(this);
    PhotoSources* photos = photos_;
    if (photo.isEmpty() || !photos) co_return;
    PhotoFileTexts texts = photoTexts();
    Bytes bytes;
    try {
        bytes = co_await photos->read(std::move(photo), PhotoSources::uploadLimit, std::move(texts));
    } catch (...) {
        // The photo stays chosen: choosing it again is no change.
        if (self) self->showFailure(std::current_exception());
        co_return;
    }
    // A photo that gives no data is left without a word.
    if (!self || bytes.empty()) co_return;
    co_await uploadAvatar(std::move(bytes));
}

asio::awaitable<void> PimProfileEditor::importFile(QUrl file) {
    QPointer<PimProfileEditor> self(this);
    PhotoSources* photos = photos_;
    if (file.isEmpty() || !photos) co_return;
    PhotoFileTexts texts = fileTexts();
    Bytes bytes;
    try {
        // Regular files only, refused unread over the limit (a FIFO or a
        // device would never end, a size the file does not report is capped).
        bytes = co_await photos->read(std::move(file), PhotoSources::uploadLimit, std::move(texts));
    } catch (...) {
        if (self) self->showFailure(std::current_exception());
        co_return;
    }
    if (!self) co_return;
    co_await uploadAvatar(std::move(bytes));
}

asio::awaitable<void> PimProfileEditor::uploadAvatar(Bytes bytes) {
    QPointer<PimProfileEditor> self(this);
    PimCommunityModel* model = model_;
    PhotoSources* photos = photos_;
    // One upload at a time: a photo chosen meanwhile is dropped.
    if (uploadingAvatar_ || !model) co_return;
    setUploadingAvatar(true);
    setError(std::nullopt);
    std::exception_ptr failure;
    std::optional<Bytes> jpeg;
    try {
        // Decoding a large photo takes a while: off the Qt thread where the
        // app reads photos; the controls are off meanwhile all the same.
        std::function<Bytes()> prepare = [bytes = std::move(bytes)] { return preparePhotoForUpload(bytes); };
        if (photos) {
            jpeg = co_await photos->offThread<Bytes>(std::move(prepare));
        } else {
            jpeg = prepare();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (jpeg) {
        try {
            co_await model->setAvatar(std::move(*jpeg));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    if (self) co_await self->endAvatarChange(failure, false);
}

asio::awaitable<void> PimProfileEditor::removeAvatar() {
    QPointer<PimProfileEditor> self(this);
    PimCommunityModel* model = model_;
    if (!model) co_return;
    // An earlier failure stays in view while the removal runs.
    setUploadingAvatar(true);
    std::exception_ptr failure;
    try {
        co_await model->setAvatar(std::nullopt);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) co_await self->endAvatarChange(failure, true);
}

asio::awaitable<void> PimProfileEditor::endAvatarChange(std::exception_ptr failure, bool removal) {
    QPointer<PimProfileEditor> self(this);
    PimCommunityModel* model = model_;
    if (failure && isCancellationFailure(failure) && model) {
        // The service took the change, but a profile load came in between and
        // the model dropped the answer as stale: what the model shows now
        // may predate the change. A fresh load shows what the service holds.
        co_await model->loadProfile();
        if (!self) co_return;
        PimProfile changed = draft_;
        changed.avatar = model->profile().avatar;
        setDraft(std::move(changed));
    } else if (failure) {
        showFailure(failure);
    } else {
        PimProfile changed = draft_;
        if (removal) {
            changed.avatar.reset();
        } else if (model) {
            changed.avatar = model->profile().avatar;
        }
        setDraft(std::move(changed));
    }
    setUploadingAvatar(false);
    // Cleared, so that the same photo can be chosen again.
    if (!removal && !avatarPhoto_.isEmpty()) {
        avatarPhoto_ = QUrl();
        Q_EMIT avatarPhotoChanged();
    }
}

void PimProfileEditor::preview(const QString& state) {
    PimProfile sample;
    sample.username = "murka_home";
    sample.displayName = "Мурка";
    sample.bio = "Сплю на подоконнике";
    if (state == QLatin1String("failed")) {
        setError(QStringLiteral("Котики пока не могут связаться с сервером. Попробуйте ещё раз"));
        setReady(false);
        return;
    }
    if (model_) model_->takeSavedProfile(sample);
    setDraft(sample);
    setError(std::nullopt);
    setReady(true);
    setUploadingAvatar(state == QLatin1String("uploading"));
}

// --- State ---

void PimProfileEditor::showFailure(const std::exception_ptr& failure) {
    setError(QString::fromStdString(failureText(failure)));
}

void PimProfileEditor::setDraft(PimProfile draft) {
    if (draft_ == draft) return;
    draft_ = std::move(draft);
    Q_EMIT draftChanged();
}

void PimProfileEditor::followCanChange(bool before) {
    if (before != canChange()) Q_EMIT canChangeChanged();
}

void PimProfileEditor::setReady(bool value) {
    if (ready_ == value) return;
    const bool before = canChange();
    ready_ = value;
    Q_EMIT readyChanged();
    followCanChange(before);
}

void PimProfileEditor::setSaving(bool value) {
    if (saving_ == value) return;
    const bool before = canChange();
    saving_ = value;
    Q_EMIT savingChanged();
    followCanChange(before);
}

void PimProfileEditor::setError(std::optional<QString> text) {
    if (error_ == text) return;
    error_ = std::move(text);
    Q_EMIT errorChanged();
}

void PimProfileEditor::setUploadingAvatar(bool value) {
    if (uploadingAvatar_ == value) return;
    const bool before = canChange();
    uploadingAvatar_ = value;
    Q_EMIT uploadingAvatarChanged();
    followCanChange(before);
}

}  // namespace qm
