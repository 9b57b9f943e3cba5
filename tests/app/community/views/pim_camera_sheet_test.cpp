#include <gtest/gtest.h>

#include <QCameraDevice>
#include <QColor>
#include <QImage>
#include <QMediaDevices>
#include <QPointer>
#include <QTest>

#include "app/community/views/pim_camera_frames.hpp"
#include "app/community/views/pim_camera_page_presenter.hpp"
#include "app/home/pim_palette.hpp"
#include "app/system/fake_camera.hpp"
#include "app/system/qt_camera.hpp"
#include "tests/app/support/view_fixture.hpp"
#include "tests/support/test_identity.hpp"

namespace qm {
namespace {

// The camera sheet as the compose sheet presents it: bound to a flag that
// its result lowers, the result kept as compose would take it.
const QByteArray cameraWindow = R"(
import QtQuick
import QtQuick.Window
import Quillmere
Window {
    id: root
    required property AppContext app
    property bool camera: false
    property int deliveries: 0
    property bool success: false
    property var bytes
    property string errorText: ""
    width: 480; height: 780
    PimSheetPresentation {
        objectName: "cameraPresentation"
        presented: root.camera
        onDismissed: root.camera = false
        sheet: Component {
            PimCameraSheet {
                app: root.app
                onCompleted: (success, bytes, errorText) => {
                    root.deliveries += 1
                    root.success = success
                    root.bytes = bytes
                    root.errorText = errorText
                    root.camera = false
                }
            }
        }
    }
}
)";

const QString noCamera = QStringLiteral("Камера не найдена. Выбери готовое фото.");

// Drives the sheet through the window, as a user does.
class CameraSheetDriver {
public:
    explicit CameraSheetDriver(test::ViewFixture& view) : view_(view) { window = view.createWindow(cameraWindow); }

    void open() {
        window->setProperty("camera", true);
        ASSERT_TRUE(test::processUntil([&] { return sheet() != nullptr; }));
        QCoreApplication::processEvents();
    }
    QQuickItem* sheet() {
        QQuickItem* presentation = test::namedItem(window, "cameraPresentation");
        return presentation ? qobject_cast<QQuickItem*>(presentation->property("sheetItem").value<QObject*>()) : nullptr;
    }
    bool shown(const char* name) {
        QQuickItem* item = test::namedItem(window, QString::fromLatin1(name));
        return item && item->isVisible();
    }
    PimCameraPagePresenter* page() {
        QQuickItem* item = test::namedItem(window, "cameraPage");
        return item ? qobject_cast<PimCameraPagePresenter*>(item->property("presenter").value<QObject*>()) : nullptr;
    }
    bool captureEnabled() {
        QQuickItem* button = test::namedItem(window, "cameraCapture");
        return button && button->isVisible() && button->isEnabled();
    }
    QString message() {
        QQuickItem* text = test::namedItem(window, "cameraMessage");
        return text && text->isVisible() ? text->property("text").toString() : QString();
    }
    bool open_() const { return window->property("camera").toBool(); }
    int deliveries() const { return window->property("deliveries").toInt(); }
    bool waitClosed() { return test::processUntil([&] { return !open_() && sheet() == nullptr; }); }
    // Waits until `object` is destroyed. The closed sheet's page goes by a
    // deferred delete, which a test's own event processing (outside any
    // event loop) leaves undone unless it is sent explicitly.
    template <class T>
    static bool destroyed(const QPointer<T>& object) {
        return test::processUntil([&] {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            return object.isNull();
        });
    }
    // Lets queued answers arrive, for checks that nothing more happens.
    static void settle() { test::processUntil([] { return false; }, 100); }
    // The colour of the window at a point of the named item.
    QColor pixel(const char* name, QPointF at) {
        QQuickItem* item = test::namedItem(window, QString::fromLatin1(name));
        const QPoint point = item->mapToScene(at).toPoint() * window->devicePixelRatio();
        return view_.grab().pixelColor(point);
    }

    QQuickWindow* window = nullptr;

private:
    test::ViewFixture& view_;
};

bool near(const QColor& a, const QColor& b, int tolerance = 12) {
    return std::abs(a.red() - b.red()) <= tolerance && std::abs(a.green() - b.green()) <= tolerance &&
           std::abs(a.blue() - b.blue()) <= tolerance;
}

// The sheet on the stand-in camera that the view fixture's app objects hold.
struct CameraSheet : ::testing::Test {
    CameraSheet() : sheet(view) {}

    FakeCamera& camera() { return *dynamic_cast<FakeCamera*>(view.app().camera()); }

    test::ViewFixture view;
    CameraSheetDriver sheet;
};

TEST_F(CameraSheet, TakesOnePhotoOfTheLivePictureAndHandsItOnOnce) {
    ASSERT_TRUE(sheet.window);
    camera().script().start = FakeCameraScript::Start::waiting;
    camera().script().photo = FakeCameraScript::Photo::waiting;
    sheet.open();
    ASSERT_TRUE(test::processUntil([&] { return sheet.shown("cameraPage"); }));
    EXPECT_FALSE(sheet.shown("cameraPermission"));
    QPointer<FakeCameraSession> session = camera().lastSession();
    ASSERT_TRUE(session);
    EXPECT_EQ(camera().sessionsMade(), 1);
    // Until the camera runs there is nothing to take.
    EXPECT_FALSE(sheet.captureEnabled());
    EXPECT_EQ(test::visibleTexts(sheet.sheet()), (QStringList{"Сфотографируй котика", "Отмена", "Сделать снимок"}));

    session->finishStart();
    ASSERT_TRUE(test::processUntil([&] { return sheet.captureEnabled(); }));
    auto* frames = qobject_cast<PimCameraFrames*>(test::namedItem(sheet.window, "cameraFrames"));
    ASSERT_TRUE(frames);
    ASSERT_TRUE(test::processUntil([&] { return frames->showing(); }));
    QQuickItem* preview = test::namedItem(sheet.window, "cameraPreview");
    EXPECT_GE(preview->width(), 320);
    EXPECT_GE(preview->height(), 240);
    // The drawn window glass fills the middle of the picture; the rounded
    // corners show the sheet's cream, not the picture's black.
    EXPECT_TRUE(near(sheet.pixel("cameraPreview", {125, 125}), QColor(0xc9, 0xdd, 0xe8)));
    EXPECT_TRUE(near(sheet.pixel("cameraPreview", {1, 1}), PimPalette::cream()));
    EXPECT_TRUE(near(sheet.pixel("cameraPreview", {preview->width() - 2, preview->height() - 2}), PimPalette::cream()));

    test::clickNamed(sheet.window, "cameraCapture");
    EXPECT_EQ(session->photosAsked(), 1);
    // Pressed once, the button stays off: a second press, even from code, takes nothing.
    EXPECT_FALSE(sheet.captureEnabled());
    sheet.page()->capture();
    EXPECT_EQ(session->photosAsked(), 1);
    EXPECT_EQ(sheet.deliveries(), 0);
    EXPECT_TRUE(sheet.open_());

    // The camera's JPEG of the picture on screen when the photo lands.
    const QByteArray expected = session->photoOf(session->frame());
    session->finishPhoto();
    ASSERT_TRUE(sheet.waitClosed());
    EXPECT_EQ(sheet.deliveries(), 1);
    EXPECT_TRUE(sheet.window->property("success").toBool());
    EXPECT_EQ(sheet.window->property("errorText").toString(), "");
    // Handed on unchanged.
    const QByteArray bytes = sheet.window->property("bytes").toByteArray();
    EXPECT_EQ(bytes, expected);
    const QImage photo = QImage::fromData(bytes, "JPEG");
    EXPECT_EQ(photo.size(), QSize(640, 480));
    // The page and its session went with the sheet.
    ASSERT_TRUE(CameraSheetDriver::destroyed(session));
    CameraSheetDriver::settle();
    EXPECT_EQ(sheet.deliveries(), 1);
}

TEST_F(CameraSheet, ThePermissionPageWaitsForTheAnswerAndLeadsBackOnARefusal) {
    ASSERT_TRUE(sheet.window);
    const QString refusal =
        QStringLiteral("Разреши доступ к камере в настройках устройства или выбери готовое фото.");
    struct Case {
        const char* name;
        bool openAsking;  // the question is open; otherwise refused at once
        bool allow;
    };
    const Case cases[] = {
        {"the user refuses", true, false},
        {"refused before", false, false},
        {"the user allows", true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        camera().script().access =
            c.openAsking ? FakeCameraScript::Access::asking : FakeCameraScript::Access::refused;
        sheet.open();
        if (c.openAsking) {
            CameraSheetDriver::settle();
            EXPECT_EQ(test::visibleTexts(sheet.sheet()), (QStringList{"Открываем камеру…", "Назад к публикации"}));
            EXPECT_GE(sheet.sheet()->width(), 280);
            EXPECT_GE(sheet.sheet()->height(), 260);
            ASSERT_TRUE(camera().answerAccess(c.allow));
        }
        if (c.allow) {
            ASSERT_TRUE(test::processUntil([&] { return sheet.captureEnabled(); }));
            test::clickNamed(sheet.window, "cameraCancel");
        } else {
            ASSERT_TRUE(test::processUntil([&] { return sheet.shown("cameraRefusal"); }));
            EXPECT_EQ(test::visibleTexts(sheet.sheet()), (QStringList{refusal, "Назад к публикации"}));
            // No session is opened for a refused camera.
            EXPECT_EQ(camera().sessionsMade(), c.allow ? 1 : 0);
            test::clickNamed(sheet.window, "cameraBack");
        }
        ASSERT_TRUE(sheet.waitClosed());
        EXPECT_EQ(sheet.deliveries(), 0);
        camera() = FakeCamera();  // a fresh script and count for the next case
    }
}

TEST_F(CameraSheet, AStartFailureShowsItsTextAndThePhotoButtonStaysOff) {
    ASSERT_TRUE(sheet.window);
    struct Case {
        FakeCameraScript::Start start;
        QString text;
    };
    const Case cases[] = {
        {FakeCameraScript::Start::noCamera, noCamera},
        {FakeCameraScript::Start::inputError, QStringLiteral("Нет доступа к устройству /dev/video0")},
        {FakeCameraScript::Start::busy, QStringLiteral("Камера занята или недоступна.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        camera().script().start = c.start;
        sheet.open();
        ASSERT_TRUE(test::processUntil([&] { return sheet.message() == c.text; }));
        EXPECT_EQ(test::namedItem(sheet.window, "cameraMessage")->property("color").value<QColor>().rgba(),
                  PimPalette::systemRed().rgba());
        CameraSheetDriver::settle();
        EXPECT_FALSE(sheet.captureEnabled());
        // There is no retry inside the sheet: the user leaves with "Отмена".
        test::clickNamed(sheet.window, "cameraCancel");
        ASSERT_TRUE(sheet.waitClosed());
        EXPECT_EQ(sheet.deliveries(), 0);
    }
}

TEST_F(CameraSheet, AFailedPhotoReachesThePresenterOnceAndClosesTheSheet) {
    ASSERT_TRUE(sheet.window);
    struct Case {
        FakeCameraScript::Photo photo;
        QString text;
    };
    const Case cases[] = {
        {FakeCameraScript::Photo::failed, QStringLiteral("Снимок прерван камерой")},
        {FakeCameraScript::Photo::empty, QStringLiteral("Не удалось получить снимок. Попробуй ещё раз.")},
    };
    int deliveries = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        camera().script().photo = c.photo;
        sheet.open();
        ASSERT_TRUE(test::processUntil([&] { return sheet.captureEnabled(); }));
        test::clickNamed(sheet.window, "cameraCapture");
        ASSERT_TRUE(sheet.waitClosed());
        CameraSheetDriver::settle();
        EXPECT_EQ(sheet.deliveries(), ++deliveries);
        EXPECT_FALSE(sheet.window->property("success").toBool());
        EXPECT_EQ(sheet.window->property("errorText").toString(), c.text);
        EXPECT_TRUE(sheet.window->property("bytes").toByteArray().isEmpty());
    }
}

TEST_F(CameraSheet, APhotoThatFinishesAfterTheSheetWasLeftGoesNowhere) {
    ASSERT_TRUE(sheet.window);
    camera().script().photo = FakeCameraScript::Photo::waiting;
    const char* ways[] = {"cancel", "escape", "presenter"};
    for (const char* way : ways) {
        SCOPED_TRACE(way);
        sheet.open();
        ASSERT_TRUE(test::processUntil([&] { return sheet.captureEnabled(); }));
        QPointer<FakeCameraSession> session = camera().lastSession();
        test::clickNamed(sheet.window, "cameraCapture");
        ASSERT_EQ(session->photosAsked(), 1);
        if (std::string_view(way) == "cancel") {
            test::clickNamed(sheet.window, "cameraCancel");
            // Stopped at the press, before the sheet is gone.
            if (session) {
                EXPECT_FALSE(session->active());
            }
        } else if (std::string_view(way) == "escape") {
            QTest::keyClick(sheet.window, Qt::Key_Escape);
        } else {
            sheet.window->setProperty("camera", false);
        }
        // The photo lands while the closed sheet's page may still hold its
        // session (the page goes by a deferred delete).
        if (session) session->finishPhoto();
        ASSERT_TRUE(sheet.waitClosed());
        ASSERT_TRUE(CameraSheetDriver::destroyed(session));
        CameraSheetDriver::settle();
        EXPECT_EQ(sheet.deliveries(), 0);
    }
}

// The session's own rules, on the stand-in's session without a page.
TEST(CameraSession, IsUsedOnceAndDeliversNothingAfterStop) {
    int delivered = 0;
    const auto completion = [&](PimCameraPhoto) { ++delivered; };
    {
        // Stopped while running: never starts, captures or delivers again.
        FakeCameraSession session(FakeCameraScript{});
        session.start(completion);
        ASSERT_TRUE(test::processUntil([&] { return session.ready(); }));
        EXPECT_TRUE(session.running());
        session.stop();
        EXPECT_FALSE(session.running());
        EXPECT_FALSE(session.ready());
        session.start(completion);
        CameraSheetDriver::settle();
        EXPECT_FALSE(session.running());
        EXPECT_FALSE(session.ready());
        session.capture();
        CameraSheetDriver::settle();
        EXPECT_EQ(session.photosAsked(), 0);
    }
    {
        // Stopped with a photo on its way: the photo is dropped.
        FakeCameraScript script;
        script.photo = FakeCameraScript::Photo::waiting;
        FakeCameraSession session(script);
        session.start(completion);
        ASSERT_TRUE(test::processUntil([&] { return session.ready(); }));
        session.capture();
        EXPECT_EQ(session.photosAsked(), 1);
        session.stop();
        session.finishPhoto();
        CameraSheetDriver::settle();
    }
    {
        // Stopped before the camera answered its start: it never becomes ready.
        FakeCameraSession session(FakeCameraScript{});
        session.start(completion);
        session.stop();
        CameraSheetDriver::settle();
        EXPECT_FALSE(session.running());
        EXPECT_FALSE(session.ready());
    }
    EXPECT_EQ(delivered, 0);
}

// The desktop's camera (Qt Multimedia) on a machine without one, as in CI:
// the page says so and never offers the photo button.
TEST(DesktopCamera, WithoutACameraThePageSaysSo) {
    if (!QMediaDevices::videoInputs().isEmpty()) GTEST_SKIP() << "this machine has a camera";
    test::TempDir home;
    CoreServices::Options options;
    options.identity = test::identityUnder(home.path());
    options.threads = 1;
    CoreServices services(std::move(options));
    QtExecutionContext mainActor;
    AppContext::Backends backends =
        AppContext::offline(services, mainActor.get_executor(), (home.path() / "no-daemon.sock").string());
    backends.camera = std::make_shared<QtCamera>();
    AppContext app(services, mainActor.get_executor(), std::move(backends));
    {
        test::ViewFixture view(app);
        CameraSheetDriver sheet(view);
        ASSERT_TRUE(sheet.window);
        sheet.open();
        ASSERT_TRUE(test::processUntil([&] { return sheet.message() == noCamera; }));
        EXPECT_TRUE(sheet.shown("cameraPage"));
        CameraSheetDriver::settle();
        EXPECT_FALSE(sheet.captureEnabled());
        test::clickNamed(sheet.window, "cameraCancel");
        ASSERT_TRUE(sheet.waitClosed());
        EXPECT_EQ(sheet.deliveries(), 0);
    }
}

}  // namespace
}  // namespace qm
