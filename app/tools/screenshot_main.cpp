// Renders one of the app's screens offscreen, at its window size, into a PNG,
// so the screens can be looked at without a desktop. The screen starts from a
// fresh temporary profile; nothing of the user's is read or written.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include <QDeadlineTimer>
#include <QFile>
#include <QGuiApplication>
#include <QPainter>
#include <QQmlApplicationEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QTemporaryDir>
#include <QUrl>
#include <QtQml/QQmlExtensionPlugin>

#include "app/billing/pim_billing_store.hpp"
#include "app/community/model/prepare_photo_for_upload.hpp"
#include "app/community/views/pim_comments_sheet_model.hpp"
#include "app/community/views/pim_community_model.hpp"
#include "app/community/views/pim_compose_sheet_model.hpp"
#include "app/community/views/pim_photo_preview.hpp"
#include "app/community/views/pim_photo_viewer_state.hpp"
#include "app/community/views/pim_photo_windows.hpp"
#include "app/community/views/pim_report_sheet_model.hpp"
#include "app/connection/model_task.hpp"
#include "app/connection/vpn_model_defaults.hpp"
#include "app/connection/vpn_model.hpp"
#include "app/core/qt_executor.hpp"
#include "app/home/pim_palette.hpp"
#include "app/shell/app_context.hpp"
#include "app/shell/update_window.hpp"
#include "app/support/pim_support_chat_model.hpp"
#include "app/shell/view_engine.hpp"
#include "app/system/fake_camera.hpp"
#include "shared/controlplane/vpn_data_consent.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/store/defaults_store.hpp"
#include "shared/connectionstate/core_services.hpp"

// Links the static QML plugin into the program, so that the module whose views main() loads from
// the resources is registered.
Q_IMPORT_QML_PLUGIN(QuillmerePlugin)

namespace {

// An aggregate that the table below fills by position, so a field inserted in the middle shifts
// the entries that reach past it. For example, the "full" of the "panel" entry is its ninth value
// and lands in startMode. New fields belong at the end.
struct Screen {
    const char* view;                 // the QML file of the window
    bool mainWindow = true;           // the window takes the model
    bool agreed = false;              // the profile holds the consent
    const char* clicked = nullptr;    // a button to press before the picture
    const char* scrolled = nullptr;   // a scroll view to show scrolled to its end
    const char* presented = nullptr;  // what the kit preview presents ("screen")
    const char* report = nullptr;     // the report sheet's state: typed, sending, failed, sent
    bool photos = false;              // the window takes the preview's photo source
    const char* startMode = nullptr;  // the start mode the profile holds
    const char* support = nullptr;    // the support chat's sample: empty, messages, error
    bool feed = false;                // the feed's samples (the window's "screen" names which)
    bool sheets = false;              // the community's sheets (the window's "screen" names which)
    const char* camera = nullptr;     // the stand-in camera's script: running, asking, refused, no-camera
};

// Sets its flag by name, since reaching it by position would mean spelling out the eleven members
// before it. mainWindow stays true, but main() passes "app" again together with "screen" for these
// windows.
Screen sheetsScreen() {
    Screen screen{"community/views/PimCommunitySheetsPreview.qml"};
    screen.sheets = true;
    return screen;
}

// The script is read by scriptCamera() before the view loads. mainWindow keeps its default of
// true, so the window gets the same app objects whose camera was scripted.
Screen cameraScreen(const char* script) {
    Screen screen{"community/views/PimCameraSheetPreview.qml"};
    screen.camera = script;
    return screen;
}

// Needs both flags: photos makes main() create the photo source, and feed makes it fill the model
// and hand that source to the window. With feed alone the window would get a null source.
Screen feedScreen() {
    Screen screen{"community/views/PimFeedPreview.qml"};
    screen.photos = true;
    screen.feed = true;
    return screen;
}

// The names are more than labels: main() and the helpers choose their steps by exact name or by
// prefix ("home-", "sign-in", "profile", "update-"). A new "profile-..." entry is therefore filled
// by fillProfile() and gets the long wait before the picture, while plain "home" lacks the hyphen
// and is drawn from the untouched model. A name that a helper does not know is no error; its state
// is simply not set.
const std::map<std::string, Screen> screens{
    {"consent", {"shell/MainWindow.qml"}},
    {"consent-declined", {"shell/MainWindow.qml", true, false, "consentDecline", "consentScreen"}},
    {"home", {"shell/MainWindow.qml", true, true}},
    {"look", {"home/PimLookPreview.qml", false}},
    {"sheet", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "sheet"}},
    {"sheet-long", {"shell/PimKitPreview.qml", true, false, nullptr, "sheetBody", "sheet-long"}},
    {"alert", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "alert"}},
    {"confirmation", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "confirmation"}},
    {"report", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "report"}},
    {"report-typed", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "report", "typed"}},
    {"report-sending", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "report", "sending"}},
    {"report-failed", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "report", "failed"}},
    {"report-sent", {"shell/PimKitPreview.qml", true, false, nullptr, nullptr, "report", "sent"}},
    {"photos", {"community/views/PimPhotoPreview.qml", false, false, nullptr, nullptr, nullptr, nullptr, true}},
    {"tray-popup", {"shell/TrayPopup.qml", true, true}},
    {"panel", {"home/PimConnectionPanelPreview.qml", true, true, nullptr, nullptr, "panel", nullptr, false, "full"}},
    {"panel-servers",
     {"home/PimConnectionPanelPreview.qml", true, true, "panelServerChoice", nullptr, "panel", nullptr, false, "full"}},
    {"panel-sheet",
     {"home/PimConnectionPanelPreview.qml", true, true, nullptr, nullptr, "panel-sheet", nullptr, false, "smart"}},
    {"support", {"support/PimSupportPreview.qml", true, true, nullptr, nullptr, nullptr, nullptr, false, nullptr, "empty"}},
    {"support-messages",
     {"support/PimSupportPreview.qml", true, true, nullptr, nullptr, nullptr, nullptr, false, nullptr, "messages"}},
    {"support-error", {"support/PimSupportPreview.qml", true, true, nullptr, nullptr, nullptr, nullptr, false, nullptr, "error"}},
    {"home-access-required", {"shell/MainWindow.qml", true, true}},
    {"home-account-deleted", {"shell/MainWindow.qml", true, true}},
    {"home-delete-confirmation", {"shell/MainWindow.qml", true, true}},
    {"home-traffic", {"shell/MainWindow.qml", true, true}},
    {"home-device-limit", {"shell/MainWindow.qml", true, true}},
    {"home-working", {"shell/MainWindow.qml", true, true}},
    {"home-free", {"shell/MainWindow.qml", true, true}},
    {"home-full", {"shell/MainWindow.qml", true, true, nullptr, "homeMain", nullptr, nullptr, false, "full"}},
    {"home-reserve", {"shell/MainWindow.qml", true, true, nullptr, "homeMain", nullptr, nullptr, false, "reserve"}},
    {"home-connected", {"shell/MainWindow.qml", true, true}},
    {"home-check", {"shell/MainWindow.qml", true, true}},
    {"home-connection", {"shell/MainWindow.qml", true, true}},
    {"home-servers", {"shell/MainWindow.qml", true, true}},
    {"home-billing", {"shell/MainWindow.qml", true, true}},
    {"sign-in", {"shell/MainWindow.qml", true, true}},
    {"sign-in-code", {"shell/MainWindow.qml", true, true}},
    {"feed", feedScreen()},
    {"feed-empty", feedScreen()},
    {"feed-error", feedScreen()},
    {"feed-recovering", feedScreen()},
    {"feed-menu", feedScreen()},
    {"feed-search", feedScreen()},
    {"photo-viewer", feedScreen()},
    {"compose", sheetsScreen()},
    {"compose-form", sheetsScreen()},
    {"comments", sheetsScreen()},
    {"comments-error", sheetsScreen()},
    {"sign-in-device-link", {"shell/MainWindow.qml", true, true}},
    {"device-link-preparing", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-preparing"}},
    {"device-link-failed", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-startFailed"}},
    {"device-link-waiting", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-waiting"}},
    {"device-link-poll-failed",
     {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-waitingFailed"}},
    {"device-link-expired", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-expired"}},
    {"device-link-owner", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "device-link-owner"}},
    {"bonuses", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "bonuses-account"}},
    {"profile", {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "home"}},
    {"profile-guest", {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "guest"}},
    {"profile-expired", {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "home"}},
    {"profile-loading", {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "home"}},
    {"profile-feed", {"community/views/PimProfilePreview.qml", true, true, nullptr, "sheetBody", "feed"}},
    {"profile-notifications",
     {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "notifications"}},
    {"profile-sign-out", {"community/views/PimProfilePreview.qml", true, true, nullptr, nullptr, "sign-out"}},
    {"bonuses-loading", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "bonuses-loading"}},
    {"bonuses-suspended", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "bonuses-suspended"}},
    {"bonuses-error", {"billing/views/PimBillingPreview.qml", true, true, nullptr, nullptr, "bonuses-error"}},
    {"camera", cameraScreen("running")},
    {"camera-opening", cameraScreen("asking")},
    {"camera-refused", cameraScreen("refused")},
    {"camera-no-camera", cameraScreen("no-camera")},
    {"profile-edit", {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-edit"}},
    {"profile-edit-failed",
     {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-edit-failed"}},
    {"profile-edit-uploading",
     {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-edit-uploading"}},
    {"profile-help", {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-help"}},
    {"profile-account", {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-account"}},
    {"profile-devices", {"community/views/PimProfilePagesPreview.qml", true, true, nullptr, nullptr, "profile-devices"}},
    {"update-checking", {"shell/UpdateWindowView.qml", false}},
    {"update-uptodate", {"shell/UpdateWindowView.qml", false}},
    {"update-available", {"shell/UpdateWindowView.qml", false}},
    {"update-downloading", {"shell/UpdateWindowView.qml", false}},
    {"update-installing", {"shell/UpdateWindowView.qml", false}},
    {"update-failed", {"shell/UpdateWindowView.qml", false}},
};

// The home screen's states of the screens above: what the model (or the
// screen's presenter) holds before the picture.
void showHomeState(std::string_view screen, qm::CoreServices& services, qm::VPNModel& model,
                   qm::PimBillingStore& billing, QObject* home) {
    // Separate tests rather than a chain, because one screen may need several of them:
    // "home-connection" takes the servers, the connected state and the billing account in turn.
    // "home-reserve" matches none and shows what its stored start mode gives.
    if (screen == "home-access-required") model.setAccessRequired(true);
    if (screen == "home-account-deleted") model.setAccountDeleted(true);
    // The presenter may be null when the home screen was not found. The states that live in it are
    // then skipped without an error, and the picture shows the screen without them.
    if (screen == "home-delete-confirmation" && home) home->setProperty("confirmAccountDeletion", true);
    if (screen == "home-traffic") model.setTrafficExhausted(true);
    if (screen == "home-device-limit") model.setDeviceLimitReached(true);
    if (screen == "sign-in" || screen == "sign-in-code" || screen == "sign-in-device-link") {
        model.setNeedsActivation(true);
    }
    // The flag sits one object deeper than the other presenter states, on the presenter's signIn
    // object, so both steps are checked for null.
    if (screen == "sign-in-device-link" && home) {
        if (QObject* form = home->property("signIn").value<QObject*>()) form->setProperty("linkingDevice", true);
    }
    if (screen == "home-working") {
        model.previewConnectionState(false, true, QStringLiteral("Подключаем"),
                                     QStringLiteral("Проверяем серверы и выбираем самый быстрый…"));
    }
    // Both screens hold the same package; "home-full" differs through its table entry, which
    // stores the start mode "full" and scrolls homeMain to its end. The figures fit together:
    // 1'740 seconds are 29 of the 30 minutes, and 480 of the 500 million bytes are left.
    if (screen == "home-free" || screen == "home-full") {
        qm::DailyFreeStatus status;
        status.enabled = true;
        status.eligible = true;
        status.rolloutPercent = 40;
        status.secondsRemaining = 1'740;
        status.bytesRemaining = 480'000'000;
        status.dailyMinutes = 30;
        status.dailyBytes = 500'000'000;
        model.previewDailyFreeStatus(status);
    }
    if (screen == "home-connected") model.previewConnectionState(true, false, QStringLiteral("Подключён"), std::nullopt);
    if (screen == "home-check") model.setShowConnectionDiagnosticConsent(true);
    if (screen == "home-connection" || screen == "home-servers") {
        // Dates are moved in seconds: 30 * 86'400.0 is thirty days ahead, and 17 * 60.0 + 20 is
        // 1040 seconds, or 17 minutes and 20 seconds, ahead. Both are taken from one reading of
        // the clock.
        const qm::Date now = services.clock().now();
        model.previewAccess(now + 30 * 86'400.0, now + 17 * 60.0 + 20);
        // The last argument repeats the id of the first sample server, so the two have to be
        // changed together. The third server is the sample without a number, and its flag is
        // false.
        model.previewNodes({{"nl-1", "", 38, true}, {"de-1", "", 52, true}, {"fi-1", "", std::nullopt, false}},
                           QStringLiteral("nl-1"));
    }
    // Comes after the servers are in the model, so the connection page opens over a model that
    // already holds them. showConnection is set last for the same reason, once the connected state
    // is in place.
    if (screen == "home-connection") {
        model.previewConnectionState(true, false, QStringLiteral("Подключён"), std::nullopt);
        if (home) home->setProperty("showConnection", true);
    }
    if (screen == "home-servers" && home) home->setProperty("showServers", true);
    // The expiry uses the same thirty days that previewAccess() got above, so on "home-connection"
    // the model and the billing store agree. "home-billing" gets the account alone, without
    // servers or a connected state.
    if (screen == "home-connection" || screen == "home-billing") {
        qm::PimBillingAccount account;
        account.accountToken = "preview";
        account.expiresAt = qm::iso8601::formatWholeSeconds(services.clock().now() + 30 * 86'400.0);
        account.deviceLimit = 5;
        account.devices = {{"d1", "Этот компьютер", "linux", false, true}, {"d2", "Телефон", "ios", false, true},
                           {"d3", "Старый ноутбук", "macos", true, false}};
        account.traffic = {3'200'000'000, 250'000'000, 50'000'000'000, ""};
        billing.previewAccount(account);
    }
    // Opened after previewAccount(), so the billing page finds the account in the store when it
    // appears.
    if (screen == "home-billing" && home) home->setProperty("showBilling", true);
    if (screen == "sign-in" || screen == "sign-in-code") model.setNeedsActivation(true);
    if (screen == "sign-in-code") {
        qm::EmailChallenge challenge;
        challenge.id = "preview";
        challenge.retryAfter = 42;
        challenge.delivery = "unknown";
        model.previewEmailChallenge(challenge, QStringLiteral("murka@example.org"));
    }
}

// The profile sheet's samples: a signed-in user and the account of each plan
// state: paid and active ("profile" and its pages), a guest on the daily free
// package, expired, or not loaded yet.
void fillProfile(std::string_view screen, qm::PimCommunityModel& community, qm::PimBillingStore& billing,
                 qm::Date now) {
    // Runs before the view is loaded, so the sheet is built over data that is already there. The
    // guest is a profile whose two names are empty; the other screens share one signed-in user.
    qm::PimProfile profile;
    profile.username = screen == "profile-guest" ? "" : "murka_home";
    profile.displayName = screen == "profile-guest" ? "" : "Ольга";
    community.showPreview({}, profile, std::nullopt, QString());
    // The loading state is made by leaving something out: the user is set, but the billing store
    // gets no account and stays as it was created.
    if (screen == "profile-loading") return;
    qm::PimBillingAccount account;
    account.accountToken = "preview";
    // The choice is the number of days, then turned into seconds: -3 * 86'400 puts the expiry
    // three days in the past, 30 * 86'400 thirty days ahead.
    account.expiresAt = qm::iso8601::formatWholeSeconds(now + (screen == "profile-expired" ? -3 : 30) * 86'400.0);
    account.deviceLimit = 5;
    account.devices = {{"d1", "Этот компьютер", "linux", false, true}, {"d2", "Телефон", "ios", false, true},
                       {"d3", "Старый ноутбук", "macos", true, false}};
    account.traffic = {12'000'000'000, 300'000'000, 50'000'000'000, ""};
    // Turns the paid sample into a guest's: the daily package is added, the expiry is emptied and
    // the devices are cut down. This has to happen before previewAccount() below, which is handed
    // the finished account.
    if (screen == "profile-guest") {
        qm::DailyFreeStatus free;
        free.enabled = true;
        free.eligible = true;
        free.secondsRemaining = 1'740;
        free.bytesRemaining = 480'000'000;
        account.dailyFree = free;
        account.expiresAt = "";
        // Keeps the first of the three sample devices, "d1", this computer. The order of the list
        // above matters for that.
        account.devices.resize(1);
    }
    billing.previewAccount(account);
}

// The profile sheet's devices page: an account of three seats, one device
// beyond them and one freed.
void showProfileDevices(qm::CoreServices& services, qm::PimBillingStore& billing) {
    // Called after the view is loaded, and replaces the account that fillProfile() put in the
    // store earlier: three seats instead of five, and four devices instead of three.
    qm::PimBillingAccount account;
    account.accountToken = "preview";
    account.expiresAt = qm::iso8601::formatWholeSeconds(services.clock().now() + 30 * 86'400.0);
    account.deviceLimit = 3;
    account.devices = {{"d1", "Этот компьютер", "linux", false, true},
                       {"d2", "Телефон Марины", "ios", false, true},
                       {"d3", "Планшет", "android", false, false},
                       {"d4", "Старый ноутбук", "macos", true, true}};
    billing.previewAccount(account);
}

// Searches depth first and returns the first match, the root included, so of several items with
// one name (the cards' menu buttons) the earliest in the tree wins. It walks the visual children
// rather than the QObject children, because items made by loaders and repeaters hang in the visual
// tree and need not be QObject children of what shows them. The root must not be null; null is
// returned when nothing matches.
QObject* findNamed(QQuickItem* root, const char* name) {
    if (root->objectName() == QLatin1String(name)) return root;
    for (QQuickItem* child : root->childItems()) {
        if (QObject* found = findNamed(child, name)) return found;
    }
    return nullptr;
}

// Brings the report sheet into `state` without a service: a complaint typed,
// then sent to a service that never answers (sending), to the offline
// routine, which has no signed-in access (failed), or to one that accepts it
// (sent).
bool showReport(QQuickWindow* window, std::string_view state, qm::QtExecutor executor, qm::CoreServices& services) {
    // The sheet has to be on the screen already: main() sets the window's "screen" property and
    // processes events before calling this. A missing sheet and one without the expected model
    // both end in false.
    QObject* sheet = findNamed(window->contentItem(), "reportSheet");
    auto* report = sheet ? qobject_cast<qm::PimReportSheetModel*>(sheet->property("model").value<QObject*>()) : nullptr;
    if (!report) return false;
    report->setReason(QStringLiteral("Это не кот, а енот в костюме кота"));
    if (state == "sending") {
        // A send that lasts an hour, far longer than the program runs, keeps the model busy while
        // the picture is taken.
        report->use([&services](qm::json::Json) { return qm::sleepContinuously(services.runtime().timers(), 3600); },
                    executor);
    } else if (state == "sent") {
        report->use([](qm::json::Json) -> boost::asio::awaitable<void> { co_return; }, executor);
    }
    // "typed" stops before this and keeps just the reason. For "failed" no use() was called, so
    // submit() runs the routine the model already had.
    if (state != "typed") report->submit();
    QDeadlineTimer deadline(5000);
    // Processes events until the submitted task ends, for at most five seconds. "sending" is left
    // out because its task would use up the whole time. Running out of time is not reported: the
    // function still returns true and the picture shows whatever state was reached.
    while (state != "sending" && report->busy() && !deadline.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    return true;
}

// A drawn screenshot for the sample attachment: a window with a paw.
QImage sampleScreenshot() {
    // A new QImage of a given size holds undefined pixels, so the fill comes before any painting.
    // The painted shapes do not cover the whole area.
    QImage image(640, 400, QImage::Format_RGB32);
    image.fill(qm::PimPalette::cream());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(QRect(0, 0, 640, 44), qm::PimPalette::sage());
    painter.setBrush(qm::PimPalette::pine());
    painter.setPen(Qt::NoPen);
    painter.drawEllipse(QPointF(320, 230), 70, 60);
    // The toes' centres are 66 pixels apart, at x = 220, 286, 352 and 418. toe % 3 == 0 holds for
    // the first and the last, which sit at y = 140, while the middle two sit at 110; y grows
    // downwards, so the outer toes are lower and the row forms an arc over the pad.
    for (int toe = 0; toe < 4; ++toe) painter.drawEllipse(QPointF(220 + toe * 66, toe % 3 == 0 ? 140 : 110), 24, 30);
    return image;
}

// Fills the support chat with `state`: nothing (the greeting), a
// conversation over two days with a picture, or the conversation and a
// failure in the error row.
bool showSupport(QQuickWindow* window, std::string_view state, qm::CoreServices& services) {
    // Yields null both when the window has no "chat" property and when it holds another type, so a
    // single check covers the two cases.
    auto* chat = qobject_cast<qm::PimSupportChatModel*>(window->property("chat").value<QObject*>());
    if (!chat) return false;
    if (state == "empty") return true;
    const qm::Date now = services.clock().now();
    // Turns an age in seconds into the text form the messages carry. 86'400 + 600 is a day and ten
    // minutes ago and 120 is two minutes ago, so the ages below fall from the oldest message to
    // the newest and span two days.
    const auto at = [&](double secondsAgo) { return qm::iso8601::formatWholeSeconds(now - secondsAgo); };
    std::vector<qm::SupportMessage> messages{
        {"m1", "user", "Я", "Здравствуйте! VPN подключается, но сайты не открываются.", false, at(86'400 + 600)},
        {"m2", "support", "Поддержка", "Здравствуйте! Пришлите, пожалуйста, снимок экрана с ошибкой.", false,
         at(86'400 + 300)},
        {"m3", "user", "Я", "", true, at(900)},
        {"m4", "support", "Поддержка", "Спасибо! Мы обновили список серверов — попробуйте подключиться снова.", false,
         at(120)},
    };
    std::optional<QString> error;
    // The error is added to the conversation and does not replace it: both states pass the same
    // messages.
    if (state == "error") error = QStringLiteral("Котики пока не могут связаться с сервером. Попробуйте ещё раз");
    // The picture is tied to its message by id: "m3" is the sample with an empty text and its
    // attachment flag set. Renaming the message means renaming the key here as well.
    chat->showPreview(messages, {{"m3", sampleScreenshot()}}, error);
    return true;
}

// The feed's samples: two posts whose photos the preview's photo source
// holds ("loaded" and "wide"), an editors' post, paging; none for
// "feed-empty", and none with a failure for "feed-error".
void fillFeed(qm::PimCommunityModel& model, std::string_view screen, qm::Date now) {
    // The avatar is assigned when a name is given and otherwise keeps its default, so an author
    // without one is not given an empty avatar. Among the samples, the author of the first post
    // has one.
    const auto author = [](std::string id, std::string username, std::string name, std::string avatar = "") {
        qm::PimAuthor made;
        made.id = std::move(id);
        made.username = std::move(username);
        made.displayName = std::move(name);
        if (!avatar.empty()) made.avatar = std::move(avatar);
        return made;
    };
    // The comments made here share one age, 600 seconds or ten minutes, counted from the same now
    // as the posts.
    const auto comment = [&](std::string id, std::string text, qm::PimAuthor by) {
        qm::CommunityComment made;
        made.id = std::move(id);
        made.text = std::move(text);
        made.author = std::move(by);
        made.createdAt = now - 600;
        return made;
    };
    // Two default posts are created and then filled by index. What is not assigned keeps its
    // default; the second post, for instance, sets no title, no comment count and no comment
    // preview.
    std::vector<qm::CommunityPost> posts(2);
    posts[0].id = "loaded";
    posts[0].name = "Мурка";
    posts[0].title = "Солнечный пост";
    posts[0].caption = "Нашла самое тёплое место на подоконнике и никому не отдаёт.";
    posts[0].mood = "Сони";
    posts[0].createdAt = now - 2 * 3600;
    posts[0].author = author("u2", "murka_home", "Ольга", "preview_avatar_0001");
    posts[0].likeCount = 24;
    posts[0].liked = true;
    posts[0].commentCount = 3;
    posts[0].commentPreview = std::vector{
        comment("c1", "Какая красавица! Хочется погладить.", author("u3", "barsik", "Барсик")),
        comment("c2", "Солнечный котик — лучший котик.", author("u4", "", "Мария")),
    };
    posts[1].id = "wide";
    posts[1].name = "Тишка";
    posts[1].caption = "Следит за птицами с самого утра.";
    posts[1].mood = "Наблюдатели";
    posts[1].createdAt = now - 3 * 86400;
    posts[1].author = author("editorial", "quillmere", "Редакция");
    posts[1].likeCount = 0;
    // Empties the list after it was filled, so these two screens differ from the others in their
    // posts and, for "feed-error", in the message set next.
    if (screen == "feed-empty" || screen == "feed-error") posts.clear();
    std::optional<QString> error;
    if (screen == "feed-error") error = QStringLiteral("Котики пока не могут связаться с сервером. Попробуйте ещё раз");
    qm::PimProfile profile;
    profile.username = "me";
    profile.displayName = "Я";
    // The last argument is the id of the last post for "feed" and "feed-recovering" and empty for
    // the rest. These two screens get equal data here; the window tells them apart by its "screen"
    // property, which main() sets.
    model.showPreview(std::move(posts), std::move(profile), std::move(error),
                      screen == "feed" || screen == "feed-recovering" ? QStringLiteral("wide") : QString());
}

// The feed's states that take a step after it is shown: the first card's
// menu open, or the first photo in its viewer, zoomed by a double click.
bool showFeed(QQuickWindow* window, std::string_view screen, QQmlEngine& engine, QQuickWindow*& shot) {
    // Processes events for a full second with no early end, which gives animations and late
    // loading time to finish. Each step below that changes the screen is followed by it.
    const auto settle = [] {
        QDeadlineTimer settled(1000);
        while (!settled.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    };
    // Screens with no branch here, such as "feed-empty", need no further step: the function
    // returns true and the caller's window is pictured as it is.
    if (screen == "feed-search") {
        auto* feed = window->property("feed").value<QObject*>();
        auto* presenter = feed ? feed->property("presenter").value<QObject*>() : nullptr;
        // invokeMethod() finds the method by name at run time and returns false when the presenter
        // has none that takes a QString, so a renamed method ends in the error message rather than
        // in a picture of the wrong tab.
        if (!presenter || !QMetaObject::invokeMethod(presenter, "selectTab", Q_ARG(QString, QStringLiteral("search")))) {
            return false;
        }
        auto* model = window->property("app").value<qm::AppContext*>()->communityModel();
        model->setSearch(QStringLiteral("солнце"));
        // "Сони" is the mood of the first sample post in fillFeed(), so the two strings have to
        // stay equal for the chosen mood to be one that a sample has.
        model->setMood(QStringLiteral("Сони"));
        settle();
    } else if (screen == "feed-menu") {
        QObject* button = findNamed(window->contentItem(), "postMenuButton");
        // Emits the button's clicked signal by name, so its handler runs as after a real click.
        // findNamed() returns the first button in the tree, that of the first card.
        if (!button || !QMetaObject::invokeMethod(button, "clicked")) return false;
        settle();
    } else if (screen == "photo-viewer") {
        auto* model = window->property("app").value<qm::AppContext*>()->communityModel();
        auto* windows = qm::PimPhotoWindows::of(engine);
        auto* feed = window->property("feed").value<QObject*>();
        // The count is checked before index(0) is asked for its data, because an empty model has
        // no first post to open.
        if (!windows || !feed || model->posts()->count() == 0) return false;
        const QVariant post = model->posts()->data(model->posts()->index(0), qm::PimPostListModel::PostRole);
        windows->open(post, QStringLiteral("Мурка"), feed->property("photos").value<qm::PimRemotePhotos*>());
        if (!windows->window()) return false;
        // The caller's pointer is passed by reference: from here on main() pictures the viewer's
        // window instead of the feed's.
        shot = windows->window();
        settle();
        // Read after the first settle, once the viewer has had time to come up. The second settle,
        // after the double click, lets the zoom reach its end before the picture.
        auto* zoom = shot->property("zoom").value<qm::PimPhotoViewerState*>();
        if (!zoom) return false;
        zoom->doubleClick();
        settle();
    }
    return true;
}

// Fills the community sheet the window shows: the compose sheet's form with
// the cat picture and a name typed ("compose-form"; "compose" stays on its
// photo sources), or a post's comments ("comments"), or none and a failure
// ("comments-error").
bool showSheets(QQuickWindow* window, std::string_view screen, qm::Date now) {
    // The sheet appears some time after the window, so its property is polled while events are
    // processed, for at most two seconds. The loop's condition assigns and tests at once and ends
    // at the first non-null sheet.
    QDeadlineTimer shown(2000);
    QObject* sheet = nullptr;
    while (!(sheet = window->property("sheet").value<QObject*>()) && !shown.hasExpired()) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    if (!sheet) return false;
    if (screen.starts_with("compose")) {
        auto* compose = qobject_cast<qm::PimComposeSheetModel*>(sheet->property("model").value<QObject*>());
        if (!compose) return false;
        // Checked after the model was found, so "compose" too fails when the sheet is not the
        // compose sheet, although it changes nothing in it.
        if (screen == "compose") return true;
        QFile picture(QStringLiteral(":/quillmere/images/cat-sun.jpg"));
        if (!picture.open(QIODevice::ReadOnly)) return false;
        const QByteArray bytes = picture.readAll();
        // The picture goes through preparePhotoForUpload() first, so the form is given a prepared
        // photo rather than the raw file. The bytes are copied into the type that function takes.
        compose->showPreview(qm::preparePhotoForUpload(qm::Bytes(bytes.begin(), bytes.end())), QStringLiteral("Рыжик"),
                             QStringLiteral("Спит на солнышке после обеда и никого не слушает."));
        return true;
    }
    auto* comments = qobject_cast<qm::PimCommentsSheetModel*>(sheet->property("model").value<QObject*>());
    if (!comments) return false;
    // Set ahead of the split, since both comment screens need the name of the post.
    comments->setPostName(QStringLiteral("Мурка"));
    if (screen == "comments-error") {
        comments->showPreview({}, QStringLiteral("Котики пока не могут связаться с сервером. Попробуйте ещё раз"));
        return true;
    }
    const auto comment = [&](std::string id, std::string text, std::string username, std::string name, double ago,
                             bool mine) {
        qm::CommunityComment made;
        made.id = std::move(id);
        made.text = std::move(text);
        // The id is copied from the username before the next line moves the username away. In the
        // other order the id would come out empty.
        made.author.id = username;
        made.author.username = std::move(username);
        made.author.displayName = std::move(name);
        made.createdAt = now - ago;
        made.mine = mine;
        return made;
    };
    // The samples cover three kinds of author: one with both names, one whose display name is
    // empty, and the user's own comment with mine set. Their ages are three hours, two hours and
    // ten minutes, oldest first.
    comments->showPreview({comment("c1", "Какая красавица! Хочется погладить.", "barsik", "Барсик", 3 * 3600, false),
                           comment("c2", "Солнечный котик — лучший котик. У нас такой же спит на батарее весь день.",
                                   "maria", "", 2 * 3600, false),
                           comment("c3", "Спасибо! Она сегодня особенно довольная.", "me", "Я", 600, true)},
                          std::nullopt);
    return true;
}

// Scripts the stand-in camera of the screenshot tool's app objects for
// `state`: a running camera with its drawn frames, access still being asked,
// access refused, or no camera found.
bool scriptCamera(qm::AppContext& context, std::string_view state) {
    // The cast fails when the app's camera is of another type, and the caller then ends the
    // program instead of going on with a camera it cannot script.
    auto* camera = dynamic_cast<qm::FakeCamera*>(context.camera());
    if (!camera) return false;
    // A reference into the camera, so the changes below reach it without being handed back.
    // "running" matches none of the tests and keeps the script's defaults.
    qm::FakeCameraScript& script = camera->script();
    if (state == "asking") script.access = qm::FakeCameraScript::Access::asking;
    if (state == "refused") script.access = qm::FakeCameraScript::Access::refused;
    if (state == "no-camera") script.start = qm::FakeCameraScript::Start::noCamera;
    return true;
}

// The update engine's window in the phase `screen` names.
void showUpdateState(std::string_view screen, qm::UpdateWindow& window) {
    // Called before the view is loaded, so the window is built over a presenter that is already in
    // its phase. A name that matches nothing leaves the presenter as created.
    if (screen == "update-checking") window.showChecking();
    if (screen == "update-uptodate") window.showUpToDate(QStringLiteral("0.1.0-1"));
    if (screen == "update-available") {
        window.showAvailable(QStringLiteral("0.2.0-1"), QStringLiteral("0.1.0-1"),
                             QStringLiteral("• Подключение в режиме «Умный» выбирает сервер быстрее.\n"
                                            "• Лента котиков загружается плавнее.\n"
                                            "• Исправлена ошибка, из-за которой VPN иногда не отключался."));
    }
    // The sizes are in bytes: 24'424'448 of 60'817'408, which is about 40 per cent.
    if (screen == "update-downloading") window.showDownloading(23 * 1024 * 1024 + 300 * 1024, 58 * 1024 * 1024);
    if (screen == "update-installing") window.showInstalling();
    if (screen == "update-failed") {
        window.showFailure(QStringLiteral("Пакет обновления повреждён: контрольная сумма не совпадает."), false);
    }
}

// Returns 2, apart from the 1 of a failed picture, so a calling script can tell a wrong command
// line from a screen that did not work. The names come out sorted, as the map keeps them.
int usage() {
    std::fprintf(stderr, "Usage: quillmere-screenshot <screen> <file.png>\nScreens:");
    for (const auto& [name, screen] : screens) std::fprintf(stderr, " %s", name.c_str());
    std::fprintf(stderr, "\n");
    return 2;
}

}  // namespace

int main(int argc, char* argv[]) {
    // The count is tested first, so argv[1] is not read when it is missing. After this check the
    // name is known, and at() below cannot throw.
    if (argc != 3 || !screens.contains(argv[1])) return usage();
    const Screen& screen = screens.at(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);

    // Offscreen and drawn by the software renderer, unless the caller picks a
    // platform (QT_QPA_PLATFORM=xcb under Xvfb draws with OpenGL instead).
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        // Both variables must be set before the QGuiApplication is made, because it chooses its
        // platform plugin when constructed. The software renderer is chosen together with the
        // offscreen platform; a caller who names a platform keeps Qt's own choice of renderer.
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    // exec() is not called anywhere in the program. Events, and the work that Qt runs through
    // them, advance when processEvents() is called, so a step that needs time has to bring its own
    // waiting loop.
    QGuiApplication app(argc, argv);

    // Removes the directory when destroyed. It is declared before the services and the app
    // context, so it goes after them and their files stay in place for as long as they live.
    QTemporaryDir home;
    if (!home.isValid()) {
        std::fprintf(stderr, "Cannot make a temporary profile\n");
        return 1;
    }
    qm::CoreServices::Options options;
    // The standard identity comes first and its places are then replaced by ones under the
    // temporary directory. Reversed, the assignment would bring the standard places back.
    options.identity = qm::ProcessIdentity::standard(qm::ProcessRole::app);
    options.identity.places = qm::Places::under(home.path().toStdString());
    qm::CoreServices services(std::move(options));
    // Written before the app context is made, so its models start with the consent in the profile.
    // Without it the main window shows the consent screen, which the "consent" screens rely on.
    if (screen.agreed) {
        qm::DefaultsStore defaults = services.defaults();
        defaults.setString(qm::vpnDataConsentKey, qm::vpnDataConsentVersion);
    }
    if (screen.startMode) {
        qm::DefaultsStore defaults = services.defaults();
        defaults.setString(qm::VPNModelDefaults::startModeKey, screen.startMode);
    }

    // Declared before the app context and the photo source, which are given its executor, so it is
    // destroyed after them.
    qm::QtExecutionContext mainActor;
    // No tunnel daemon is asked: the screens are drawn from fresh models.
    qm::AppContext context(services, mainActor.get_executor(),
                           qm::AppContext::offline(services, mainActor.get_executor(),
                                                   (home.path() + QStringLiteral("/no-daemon.sock")).toStdString()));
    // The update engine's window's presenter, which outlives the views.
    qm::UpdateWindow updates;
    // Declared after the app context and the update presenter, so the engine and its views are
    // destroyed before these objects that the views point to.
    QQmlApplicationEngine engine;
    qm::setUpViewEngine(engine);
    // Each setInitialProperties() call replaces the whole map instead of adding to it. That is why
    // the sheets and feed branches below pass "app" again, and why all of these calls must come
    // before load().
    if (screen.mainWindow) engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&context)}});
    // The update engine's window, over a presenter in the screen's phase.
    if (std::string_view(argv[1]).starts_with("update-")) {
        showUpdateState(argv[1], updates);
        engine.setInitialProperties({{QStringLiteral("presenter"), QVariant::fromValue(&updates)}});
    }
    // Photos come from the app's photo cache, given its pictures here.
    std::unique_ptr<qm::PimRemotePhotos> photos;
    if (screen.photos) {
        photos = qm::makeRemotePhotosPreview(services.runtime(), context.photoCache(), mainActor.get_executor());
        engine.setInitialProperties({{QStringLiteral("photos"), QVariant::fromValue(photos.get())}});
    }
    if (screen.sheets) {
        engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&context)},
                                     {QStringLiteral("screen"), QString::fromLatin1(argv[1])}});
    }
    if (screen.camera && !scriptCamera(context, screen.camera)) {
        std::fprintf(stderr, "The app's camera is not the stand-in\n");
        return 1;
    }
    // Comes after the photos branch, which made the source, and replaces its map with one that
    // holds all three properties. The model is filled before the load, so the feed opens with its
    // posts.
    if (screen.feed) {
        fillFeed(*context.communityModel(), argv[1], services.clock().now());
        engine.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&context)},
                                     {QStringLiteral("photos"), QVariant::fromValue(photos.get())},
                                     {QStringLiteral("screen"), QString::fromLatin1(argv[1])}});
    }
    // The prefix takes in "profile" itself and every page after it, including those of another
    // view, such as "profile-edit".
    if (std::string_view(argv[1]).starts_with("profile")) {
        fillProfile(argv[1], *context.communityModel(), *context.billing(), services.clock().now());
    }
    engine.load(QUrl(QStringLiteral("qrc:/qt/qml/Quillmere/") + QLatin1String(screen.view)));
    // A load that fails leaves no root object, and a root that is not a window gives null from the
    // cast; both end in the message below.
    auto* window = engine.rootObjects().isEmpty() ? nullptr : qobject_cast<QQuickWindow*>(engine.rootObjects().first());
    if (!window) {
        std::fprintf(stderr, "The screen did not load\n");
        return 1;
    }
    if (std::string_view(argv[1]) == "profile-devices") showProfileDevices(services, *context.billing());
    // Set on the finished window, so the sheet is presented over it as in use. Processing events
    // once lets it come up before showReport() looks for it.
    if (screen.presented) {
        window->setProperty("screen", QString::fromLatin1(screen.presented));
        QCoreApplication::processEvents();
    }
    if (screen.report && !showReport(window, screen.report, mainActor.get_executor(), services)) {
        std::fprintf(stderr, "No report sheet on the screen\n");
        return 1;
    }
    // A window that the app shows itself (the tray's popup) is shown here.
    if (!window->isVisible()) window->show();
    if (screen.support && !showSupport(window, screen.support, services)) {
        std::fprintf(stderr, "No support chat on the screen\n");
        return 1;
    }
    if (std::string_view(argv[1]).starts_with("home-") || std::string_view(argv[1]).starts_with("sign-in")) {
        // The screen's own start (the daily free status it asks for, which an
        // offline profile never gets) ends first, so the state shown stays.
        QDeadlineTimer started(300);
        while (!started.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The presenter is read from the item named "homeScreen". If that is missing, null is
        // passed on and showHomeState() sets just the states of the model and the billing store.
        QObject* home = findNamed(window->contentItem(), "homeScreen");
        showHomeState(argv[1], services, *context.model(), *context.billing(),
                      home ? home->property("presenter").value<QObject*>() : nullptr);
        QCoreApplication::processEvents();
    }
    // The press follows the state set above, so the button's handler sees the sample data. A
    // missing button ends the program rather than giving a picture without the press.
    if (screen.clicked) {
        QObject* button = findNamed(window->contentItem(), screen.clicked);
        if (!button || !QMetaObject::invokeMethod(button, "clicked")) {
            std::fprintf(stderr, "No button \"%s\" on the screen\n", screen.clicked);
            return 1;
        }
    }
    QCoreApplication::processEvents();
    if (screen.scrolled) {
        QObject* view = findNamed(window->contentItem(), screen.scrolled);
        // A Flickable itself, or the one a ScrollView holds.
        QObject* flickable = view && view->inherits("QQuickFlickable")
                                 ? view
                                 : (view ? view->property("contentItem").value<QObject*>() : nullptr);
        if (!flickable) {
            std::fprintf(stderr, "No scroll view \"%s\" on the screen\n", screen.scrolled);
            return 1;
        }
        // The end is the content's height less the visible height: 900 of content in a view of 600
        // gives 300. Content shorter than the view would give a negative offset, which the next
        // line raises to 0.
        const qreal end = flickable->property("contentHeight").toReal() - flickable->property("height").toReal();
        flickable->setProperty("contentY", std::max<qreal>(0, end));
    }
    QCoreApplication::processEvents();
    // A fixed wait of 1.5 seconds. Feed screens get it as well, since feedScreen() sets photos;
    // the community sheets have their own shorter wait below, after they are filled.
    if (screen.photos || screen.support || screen.camera || std::string_view(argv[1]).starts_with("home-") ||
        std::string_view(argv[1]).starts_with("profile")) {
        // The photos are decoded off the Qt thread, the chat eases to its
        // last message, the camera's first frames arrive and the home
        // screen's states draw their layers and spinners: a moment for them
        // to show.
        QDeadlineTimer settled(1500);
        while (!settled.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    if (screen.sheets) {
        if (!showSheets(window, argv[1], services.clock().now())) {
            std::fprintf(stderr, "No community sheet on the screen\n");
            return 1;
        }
        QDeadlineTimer settled(800);
        while (!settled.hasExpired()) QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // The window to picture, unless showFeed() replaces it with the photo viewer's.
    QQuickWindow* shot = window;
    if (screen.feed && !showFeed(window, argv[1], engine, shot)) {
        std::fprintf(stderr, "No feed on the screen\n");
        return 1;
    }
    const QImage image = shot->grabWindow();
    // The format is named, so the file is a PNG whatever its extension. A null image means the
    // grab failed, and it is reported with the same message as a failed write.
    if (image.isNull() || !image.save(output, "PNG")) {
        std::fprintf(stderr, "Cannot write %s\n", argv[2]);
        return 1;
    }
    return 0;
}
