/*
 * Turns a chosen photo and the typed fields into one published post, and holds the state the sheet
 * binds to. File and camera input meet in startPreparing(), which spawns prepare(); that coroutine
 * leaves its result in jpeg_ and photo_. share() then copies the whole payload into publish(), a
 * static coroutine that may outlive the sheet. busy_ and preparing_ exclude each other, since
 * startPreparing() and share() both refuse to run while either is set. setApp() or use() has to
 * come first, because without services both return without effect.
 */
#include "app/community/views/pim_compose_sheet_model.hpp"

#include <algorithm>

#include <QPainter>
#include <QPainterPath>

#include "app/community/model/prepare_photo_for_upload.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_community_presenter.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/photo_sources.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/crypto/uuid.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// What the sheet shows of the prepared JPEG: fitted into the photo area at
// twice its points (sharp on a dense screen), corners rounded.
QImage photoOf(const Bytes& jpeg) {
    QImage decoded;
    if (!decoded.loadFromData(jpeg.data(), static_cast<int>(jpeg.size())) || decoded.isNull()) return {};
    constexpr double scale = 2;
    // The box is 864 by 580 pixels. A 4000x3000 photo is bound by its height and becomes 773x580;
    // a small photo is enlarged, so 100x100 becomes 580x580.
    const QSize box(int(PimComposeSheetModel::photoWidth * scale), int(PimComposeSheetModel::photoMaxHeight * scale));
    const QImage fitted = decoded.scaled(box, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    // The format needs an alpha channel for the cut corners, and a new QImage starts with
    // undefined pixels, hence the transparent fill before painting.
    QImage rounded(fitted.size(), QImage::Format_ARGB32_Premultiplied);
    rounded.fill(Qt::transparent);
    QPainter painter(&rounded);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(QPointF(0, 0), QSizeF(fitted.size())), PimComposeSheetModel::photoRadius * scale,
                        PimComposeSheetModel::photoRadius * scale);
    painter.setClipPath(clip);
    painter.drawImage(0, 0, fitted);
    return rounded;
}

// Unicode files the tab under control characters, not space separators, so it needs its own test.
// A line feed is a control character too and fails both, so a name of one line feed is not blank.
bool isTrimmedFromName(QChar c) { return c == QLatin1Char('\t') || c.category() == QChar::Separator_Space; }

}  // namespace

PimComposeSheetModel::PimComposeSheetModel(QObject* parent) : QObject(parent) {}

PimComposeSheetModel::~PimComposeSheetModel() {
    // Preparations belong to the sheet; a publication does not.
    for (const auto& task : tasks_) task.cancel();
}

void PimComposeSheetModel::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app) {
        // A community model set earlier wins over the app's own. One set later replaces it through
        // setCommunity().
        Services services{.community = community_ ? community_.data() : app->communityModel(),
                          .files = app->photos(),
                          .executor = app->executor()};
        use(std::move(services));
    }
    emit appChanged();
}

PimCommunityModel* PimComposeSheetModel::community() const { return community_; }
PimCommunityPresenter* PimComposeSheetModel::presenter() const { return presenter_; }

void PimComposeSheetModel::setPresenter(PimCommunityPresenter* presenter) {
    if (presenter_ == presenter) return;
    presenter_ = presenter;
    emit presenterChanged();
}

void PimComposeSheetModel::setCommunity(PimCommunityModel* community) {
    if (community_ == community) return;
    // Without this the previous model would go on raising categoriesChanged here after it was
    // replaced.
    if (categoriesWatch_) disconnect(categoriesWatch_);
    community_ = community;
    if (community_) {
        categoriesWatch_ = connect(community_, &PimCommunityModel::categoriesChanged, this,
                                   &PimComposeSheetModel::categoriesChanged);
    }
    emit communityChanged();
    // The list is read through the model on each call, so a new model means a new list even though
    // that model itself has announced nothing.
    emit categoriesChanged();
}

void PimComposeSheetModel::use(Services services) {
    // The executor is read before services is moved from below, so this line has to stay ahead of
    // the emplace.
    executor_ = services.executor.boundTo(this);
    if (services.community) setCommunity(services.community);
    services_.emplace(std::move(services));
}

// --- Published state ---

template <class Change>
void PimComposeSheetModel::changing(Change&& change) {
    // Both answers are derived from several fields, so they are sampled before and after the
    // change and announced only if they moved. With a name typed, setPreparing(true) moves both;
    // typing the first letter of a name while idle moves only canShare. A setter that touches
    // busy_, preparing_ or name_ has to go through here, or bindings go stale.
    const bool could = canShare();
    const bool wasWorking = working();
    change();
    if (wasWorking != working()) emit workingChanged();
    if (could != canShare()) emit canShareChanged();
}

void PimComposeSheetModel::setCamera(bool camera) {
    if (camera_ == camera) return;
    camera_ = camera;
    emit cameraChanged();
}

// Undoes the factor of 2 used in photoOf(), so the two must change together: 773x580 pixels give
// 386.5x290 points.
QSizeF PimComposeSheetModel::photoSize() const { return photo_.isNull() ? QSizeF() : QSizeF(photo_.size()) / 2; }

void PimComposeSheetModel::setName(const QString& name) {
    if (name_ == name) return;
    changing([&] { name_ = name; });
    emit nameChanged();
}

void PimComposeSheetModel::setCaption(const QString& caption) {
    if (caption_ == caption) return;
    caption_ = caption;
    emit captionChanged();
}

void PimComposeSheetModel::setMood(const QString& mood) {
    if (mood_ == mood) return;
    mood_ = mood;
    emit moodChanged();
}

QStringList PimComposeSheetModel::categories() const { return community_ ? community_->categories() : QStringList(); }

// A missing photo is not part of this answer; share() tests jpeg_ itself.
bool PimComposeSheetModel::canShare() const { return !busy_ && !preparing_ && !nameIsBlank(name_); }

QString PimComposeSheetModel::pickerTitle() const {
    return QString::fromUtf8(jpeg_ ? ComposeTexts::replacePhoto : ComposeTexts::choosePhoto);
}

QString PimComposeSheetModel::shareTitle() const {
    return QString::fromUtf8(busy_ ? ComposeTexts::sharing : ComposeTexts::share);
}

QVariantMap PimComposeSheetModel::texts() {
    namespace t = ComposeTexts;
    QVariantMap map;
    // choosePhoto, share and sharing are absent from the map because pickerTitle() and
    // shareTitle() choose them by state.
    const auto add = [&](const char* key, const char* text) { map.insert(QLatin1String(key), QString::fromUtf8(text)); };
    add("title", t::title);
    add("choosePrompt", t::choosePrompt);
    add("fromFiles", t::fromFiles);
    add("camera", t::camera);
    add("preparing", t::preparing);
    add("backToForm", t::backToForm);
    add("replacePhoto", t::replacePhoto);
    add("namePlaceholder", t::namePlaceholder);
    add("nameLabel", t::nameLabel);
    add("captionPlaceholder", t::captionPlaceholder);
    add("captionLabel", t::captionLabel);
    add("category", t::category);
    add("rules", t::rules);
    return map;
}

bool PimComposeSheetModel::nameIsBlank(const QString& name) {
    // Trimming both ends leaves nothing exactly when every character can be trimmed, so no trimmed
    // copy is needed. An empty name gives true as well.
    return std::all_of(name.begin(), name.end(), isTrimmedFromName);
}

QString PimComposeSheetModel::fixedMood(const QString& mood, const QStringList& categories) {
    if (categories.contains(mood)) return mood;
    return categories.isEmpty() ? QString::fromUtf8(ComposeTexts::defaultMood) : categories.first();
}

void PimComposeSheetModel::setPhoto(Bytes jpeg) {
    // The picture is made before the bytes are moved away. Bytes that do not decode are still
    // kept, so hasPhoto can be true while photo is null.
    photo_ = photoOf(jpeg);
    jpeg_ = std::move(jpeg);
    emit photoChanged();
}

void PimComposeSheetModel::setPreparing(bool preparing) {
    if (preparing_ == preparing) return;
    changing([&] { preparing_ = preparing; });
    emit preparingChanged();
}

void PimComposeSheetModel::setChoosingPhoto(bool choosing) {
    if (choosingPhoto_ == choosing) return;
    choosingPhoto_ = choosing;
    emit choosingPhotoChanged();
}

void PimComposeSheetModel::setBusy(bool busy) {
    if (busy_ == busy) return;
    changing([&] { busy_ = busy; });
    emit busyChanged();
}

void PimComposeSheetModel::setError(std::optional<QString> error) {
    // No error and an empty error text are different values here: the second still makes hasError
    // true.
    if (error_ == error) return;
    error_ = std::move(error);
    emit errorChanged();
}

// --- Photos ---

void PimComposeSheetModel::loadPickedPhoto(const QUrl& file) {
    if (file.isEmpty()) return;
    // The picker has no limit of its own: what the preparation refuses it says.
    const std::string refused(photoOpenFailedText);
    startPreparing(file, PhotoFileTexts{refused, refused}, {});
}

void PimComposeSheetModel::importFile(const QUrl& file) {
    if (file.isEmpty()) return;
    startPreparing(file, PhotoFileTexts{ComposeTexts::tooLarge, std::string(photoOpenFailedText)}, {});
}

void PimComposeSheetModel::acceptCameraResult(bool success, const QByteArray& bytes, const QString& errorText) {
    // The camera sheet is closed on both outcomes, before anything is shown or prepared.
    setCamera(false);
    if (!success) {
        setError(errorText);
        return;
    }
    startPreparing(std::nullopt, {}, Bytes(bytes.begin(), bytes.end()));
}

void PimComposeSheetModel::startPreparing(std::optional<QUrl> file, PhotoFileTexts texts, Bytes bytes) {
    if (working() || !executor_ || !services_ || !services_->files) return;
    // Set before the task is spawned, so a second call is turned away by working() even if the
    // coroutine has not run yet.
    setPreparing(true);
    // Finished handles are dropped so the list does not grow with every photo tried. The others
    // stay because the destructor cancels through them.
    std::erase_if(tasks_, [](const ModelTask& task) { return task.finished(); });
    tasks_.push_back(ModelTask::spawn(*executor_, prepare(std::move(file), std::move(texts), std::move(bytes))));
}

asio::awaitable<void> PimComposeSheetModel::prepare(std::optional<QUrl> file, PhotoFileTexts texts, Bytes bytes) {
    PhotoSources& files = *services_->files;
    try {
        // Camera bytes arrive in the parameter and skip this read; from here on both sources take
        // the same path.
        if (file) bytes = co_await files.read(std::move(*file), PhotoSources::uploadLimit, std::move(texts));
        // A named local: GCC 12 destroys a temporary of a co_await expression twice.
        std::function<Bytes()> work = [bytes = std::move(bytes)] { return preparePhotoForUpload(bytes); };
        Bytes jpeg = co_await files.offThread<Bytes>(std::move(work));
        // Reached only when reading and preparing both succeeded, so jpeg_ is never replaced by a
        // half-finished result.
        setPhoto(std::move(jpeg));
        setChoosingPhoto(false);
        setError(std::nullopt);
    } catch (...) {
        const auto failure = std::current_exception();
        // A cancelled preparation ends without a message; any other failure becomes the text
        // shown.
        if (!isCancellationFailure(failure)) setError(QString::fromStdString(failureText(failure)));
    }
    // Runs after success and failure alike; otherwise working() would stay true and block further
    // photos and sharing.
    setPreparing(false);
}

void PimComposeSheetModel::showPhotoSources() { setChoosingPhoto(true); }

void PimComposeSheetModel::showForm() {
    // Without a photo the sources page stays, as the form has nothing to publish.
    if (jpeg_) setChoosingPhoto(false);
}

void PimComposeSheetModel::fixMood() { setMood(fixedMood(mood_, categories())); }

void PimComposeSheetModel::showPreview(Bytes jpeg, const QString& name, const QString& caption) {
    setPhoto(std::move(jpeg));
    setChoosingPhoto(false);
    setName(name);
    setCaption(caption);
}

// --- Publishing ---

std::string PimComposeSheetModel::keyOfPayload() {
    // Needs jpeg_ to be set, which share() checks. The array keeps field borders apart: name "ab"
    // with caption "c" and name "a" with caption "bc" give different digests. The photo enters as
    // its hash, which keeps the dumped text short.
    json::Json payload = json::Json::array();
    payload.push_back(sha256Hex(*jpeg_));
    payload.push_back(name_.toStdString());
    payload.push_back(caption_.toStdString());
    payload.push_back(mood_.toStdString());
    // Looking up a new digest inserts an empty string, which the next line fills. Editing a
    // caption from A to B and back to A therefore finds A's first key again.
    auto& key = keys_[sha256Hex(std::string_view(payload.dump()))];
    if (key.empty()) key = randomUUIDString();
    return key;
}

void PimComposeSheetModel::share() {
    if (!jpeg_ || !canShare() || !community_ || !services_) return;
    // Raised before the spawn, so a second press fails canShare() and cannot start a parallel
    // publication.
    setBusy(true);
    setError(std::nullopt);
    requestID_ = keyOfPayload();
    std::function<void()> shared = services_->shared;
    if (!shared && presenter_) {
        // Captures the guarded pointer and not the sheet, so the callback works after the sheet is
        // gone and does nothing if the presenter is gone too.
        shared = [presenter = presenter_] {
            if (presenter) presenter->shared();
        };
    }
    // On the community model's executor: the sheet may close meanwhile.
    ModelTask::spawn(community_->executor(),
                     publish(QPointer(this), community_, *jpeg_, name_.toStdString(), caption_.toStdString(),
                             mood_.toStdString(), requestID_, std::move(shared)));
}

asio::awaitable<void> PimComposeSheetModel::publish(QPointer<PimComposeSheetModel> self,
                                                    QPointer<PimCommunityModel> community, Bytes jpeg,
                                                    std::string name, std::string caption, std::string mood,
                                                    std::string requestID, std::function<void()> shared) {
    // Being static, this coroutine has no sheet of its own to rely on: self can turn null during
    // any wait and is tested again after each one.
    std::exception_ptr failure;
    try {
        // Its answer is not used: the feed reloads.
        co_await community->api().publishPost(std::move(jpeg), std::move(name), std::move(caption), std::move(mood),
                                              std::move(requestID));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) {
            if (!isCancellationFailure(failure)) self->setError(QString::fromStdString(failureText(failure)));
            // The fields are left as typed, so pressing share again sends the same payload under
            // the same key.
            self->setBusy(false);
        }
        co_return;
    }
    // The task runs on the community model's executor, so the model is here.
    community->setMode(QStringLiteral("feed"));
    // The filters are cleared before load(), so the reload asks for the unfiltered feed.
    community->setSearch(QString());
    community->setMood(PimCommunityModel::allMoods);
    co_await community->load(false);
    if (shared) shared();
    if (self) {
        emit self->dismissRequested();
        // Tested again because a handler of dismissRequested may have destroyed the sheet. Busy is
        // dropped only after that signal, so the form does not become shareable before it is told
        // to close.
        if (self) self->setBusy(false);
    }
}

}  // namespace qm
