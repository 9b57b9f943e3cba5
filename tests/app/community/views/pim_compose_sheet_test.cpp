// The compose sheet as the feed presents it, over the fake community service:
// photos from the file choosers and the camera, the two pages, publishing
// with its request ids, and what a publication does to the feed.
#include "tests/app/community/views/feed_view_fixture.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <QImage>

#include "app/community/views/pim_compose_sheet_model.hpp"
#include "app/system/fake_camera.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace qm {
namespace {

using test::FakePost;
using test::FeedViewFixture;
using test::FormPart;
using test::Gate;

const std::string unconfirmed =
    "Не удалось получить подтверждение публикации. Попробуй ещё раз: повторная отправка не создаст копию котика.";

std::map<std::string, std::string> fieldsOf(const std::vector<FormPart>& form) {
    std::map<std::string, std::string> fields;
    for (const auto& part : form) fields[part.name] = part.value;
    return fields;
}

struct ComposeSheet : ::testing::Test, FeedViewFixture {
    // The feed with its profile loaded, and the compose sheet opened from it.
    void openSheet() {
        if (!window) {
            openLoaded();
            ASSERT_TRUE(test::processUntil([&] { return !model.profile().username.empty(); }, 20000));
        }
        click("feedNewPost");
        ASSERT_TRUE(test::processUntil([&] { return sheet() != nullptr; }));
    }
    QQuickItem* sheet() {
        QQuickItem* found = test::namedItem(window, "composeSheet");
        return found && found->isVisible() ? found : nullptr;
    }
    PimComposeSheetModel* compose() {
        return qobject_cast<PimComposeSheetModel*>(sheet()->property("model").value<QObject*>());
    }
    bool visible(const char* name) {
        QQuickItem* found = test::namedItem(window, QString::fromLatin1(name));
        return found && found->isVisible();
    }
    QString textOf(const char* name) { return test::namedItem(window, QString::fromLatin1(name))->property("text").toString(); }
    // A file chosen in one of the sheet's file dialogs ("composePicker": the
    // photo picker, "composeImporter": "Из файлов"), then the preparation.
    void choose(const char* chooser, const std::filesystem::path& file) {
        QQuickItem* dialog = test::namedItem(window, QString::fromLatin1(chooser));
        ASSERT_TRUE(dialog);
        ASSERT_TRUE(QMetaObject::invokeMethod(dialog, "chosen", Q_ARG(QUrl, QUrl::fromLocalFile(QString::fromStdString(file.string())))));
        ASSERT_TRUE(test::processUntil([&] { return !compose()->preparing(); }, 20000));
        // The sheet lays out again around the new photo.
        test::processUntil([] { return false; }, 50);
    }
    std::filesystem::path write(const char* name, const Bytes& bytes) {
        const auto path = files.path() / name;
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::filesystem::path sparse(const char* name, off_t size) {
        const auto path = files.path() / name;
        const int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        EXPECT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        return path;
    }
    // A photo on the form, a name typed.
    void fillForm(const QString& name) {
        choose("composeImporter", write("cat.jpg", test::jpegOf(64, 48)));
        ASSERT_TRUE(visible("composeForm"));
        test::typeNamed(window, "composeName", name);
    }
    bool waitClosed() { return test::processUntil([&] { return sheet() == nullptr; }, 20000); }
    bool waitIdle() { return test::processUntil([&] { return !compose()->busy(); }, 20000); }
    std::string lastRequestID() { return fieldsOf(community.publishForms().back())["requestID"]; }

    test::TempDir files;
};

TEST_F(ComposeSheet, MovesFromThePhotoSourcesToTheFormAndBack) {
    openSheet();
    EXPECT_EQ(textOf("sheetTitle"), "Новая публикация");
    // A fresh sheet: the paw, the sources, no way forward yet.
    EXPECT_TRUE(visible("composePaw"));
    EXPECT_TRUE(visible("composeSources"));
    EXPECT_FALSE(visible("composeForm"));
    EXPECT_FALSE(visible("composeBack"));
    EXPECT_EQ(textOf("composePick"), "Выбрать фото");

    // A camera's photo, turned and located: prepared upright, at most 1,600
    // pixels, with none of its metadata.
    const Bytes camera = test::withExifOrientationAndGPS(test::jpegOf(3200, 1000), 6);
    choose("composeImporter", write("camera.jpg", camera));
    EXPECT_FALSE(compose()->hasError()) << compose()->error().toStdString();
    EXPECT_TRUE(visible("composeForm"));
    EXPECT_FALSE(visible("composeSources"));
    EXPECT_TRUE(visible("composePhoto"));
    EXPECT_FALSE(visible("composePaw"));
    const Bytes& jpeg = *compose()->jpeg();
    QImage prepared;
    ASSERT_TRUE(prepared.loadFromData(jpeg.data(), int(jpeg.size())));
    EXPECT_EQ(prepared.size(), QSize(500, 1600));
    const std::string text(jpeg.begin(), jpeg.end());
    EXPECT_EQ(text.find("Exif"), std::string::npos);
    EXPECT_LE(compose()->photoSize().height(), PimComposeSheetModel::photoMaxHeight);

    // Back to the sources: the photo stays, and the way forward shows.
    test::clickNamed(window, "composeReplace");
    EXPECT_TRUE(visible("composeSources"));
    EXPECT_TRUE(visible("composePhoto"));
    EXPECT_EQ(textOf("composePick"), "Заменить фото");
    test::clickNamed(window, "composeBack");
    EXPECT_TRUE(visible("composeForm"));
    EXPECT_EQ(*compose()->jpeg(), jpeg);
}

TEST_F(ComposeSheet, ChosenFilesAreReadBoundedAndRefusedWithTheirSourcesTexts) {
    openSheet();
    ASSERT_EQ(::mkfifo((files.path() / "fifo.jpg").c_str(), 0600), 0);
    const auto big = sparse("big.jpg", 40'000'001);
    struct Case {
        const char* name;
        const char* chooser;
        std::filesystem::path file;
        const char* text;
    };
    const Case refusals[] = {
        {"over 40,000,000 bytes from the files", "composeImporter", big, "Выберите фотографию до 40 МБ"},
        {"over 40,000,000 bytes from the picker", "composePicker", big, "Не удалось открыть фотографию"},
        {"no image", "composeImporter", write("text.jpg", toBytes("not a photo at all")), "Не удалось открыть фотографию"},
        {"a FIFO, never opened", "composeImporter", files.path() / "fifo.jpg", "Не удалось открыть фотографию"},
    };
    for (const bool withPhoto : {false, true}) {
        if (withPhoto) {
            choose("composePicker", write("first.jpg", test::jpegOf(40, 30)));
            test::clickNamed(window, "composeReplace");
        }
        const std::optional<Bytes> before = compose()->jpeg();
        for (const Case& c : refusals) {
            SCOPED_TRACE(std::string(c.name) + (withPhoto ? ", with a photo" : ""));
            choose(c.chooser, c.file);
            EXPECT_EQ(compose()->error().toStdString(), c.text);
            EXPECT_TRUE(visible("composeError"));
            // The page and any earlier photo stay.
            EXPECT_TRUE(visible("composeSources"));
            EXPECT_EQ(compose()->jpeg(), before);
        }
    }

    // Exactly 40,000,000 bytes is read and prepared, and clears the failure.
    choose("composeImporter", write("exact.jpg", test::paddedTo(test::jpegOf(80, 60), 40'000'000)));
    EXPECT_FALSE(compose()->hasError());
    EXPECT_TRUE(visible("composeForm"));
}

TEST(ComposeSheetRules, TheMoodBecomesOneThePickerOffers) {
    struct Case {
        const char* mood;
        QStringList categories;
        const char* shown;
    };
    const Case cases[] = {
        {"Другие", {}, "Другие"},
        {"Сони", {}, "Другие"},
        {"Другие", {"Сони", "Игривые"}, "Сони"},
        {"Игривые", {"Сони", "Игривые"}, "Игривые"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PimComposeSheetModel::fixedMood(QString::fromUtf8(c.mood), c.categories).toStdString(), c.shown)
            << c.mood << " in " << c.categories.join(',').toStdString();
    }
}

TEST(ComposeSheetRules, ANameOfOnlySpacesAndTabsIsEmptyButALineBreakIsNot) {
    for (const char* blank : {"", " ", "\t \t", "\u00a0\u2003 "}) EXPECT_TRUE(PimComposeSheetModel::nameIsBlank(QString::fromUtf8(blank))) << blank;
    for (const char* named : {"  Мурка ", "\n", " \n "}) EXPECT_FALSE(PimComposeSheetModel::nameIsBlank(QString::fromUtf8(named))) << named;
}

TEST_F(ComposeSheet, SharingSendsThePostAsTypedThenShowsTheWholeFeedAndCloses) {
    openSheet();
    // A filtered list on another tab, to be left for the feed.
    presenter()->selectTab("search");
    model.setSearch("солнце");
    model.setMood("Сони");
    EXPECT_FALSE(compose()->canShare());
    fillForm("   ");
    EXPECT_FALSE(test::namedItem(window, "composeShare")->isEnabled());
    test::typeNamed(window, "composeName", "Мурка ");
    EXPECT_TRUE(test::namedItem(window, "composeShare")->isEnabled());
    compose()->setCaption("Спит\nна солнце");
    compose()->setMood("Игривые");
    const std::size_t loadsBefore = feedQueries().size();

    auto gate = std::make_shared<Gate>();
    community.holdNext("posts", gate);
    test::clickNamed(window, "composeShare");
    ASSERT_TRUE(compose()->busy());
    EXPECT_EQ(textOf("composeShare"), "Знакомим всех с котиком…");
    EXPECT_FALSE(test::namedItem(window, "composeShare")->isEnabled());
    EXPECT_FALSE(test::namedItem(window, "composeReplace")->isEnabled());
    // While it is sent, Escape does not close the sheet.
    QTest::keyClick(window, Qt::Key_Escape);
    test::processUntil([] { return false; }, 50);
    ASSERT_TRUE(sheet());
    ASSERT_TRUE(test::processUntil([&] { return community.publishes() == 1; }, 20000));

    gate->open();
    ASSERT_TRUE(waitClosed());
    const auto fields = fieldsOf(community.publishForms().back());
    EXPECT_EQ(fields.at("name"), "   Мурка ");
    EXPECT_EQ(fields.at("caption"), "Спит\nна солнце");
    EXPECT_EQ(fields.at("mood"), "Игривые");
    EXPECT_EQ(fields.at("requestID").size(), 36u);
    // The feed: unfiltered, reloaded, on its first tab.
    EXPECT_EQ(model.mode(), "feed");
    EXPECT_EQ(model.search(), "");
    EXPECT_EQ(model.mood(), "Все");
    EXPECT_GT(feedQueries().size(), loadsBefore);
    EXPECT_EQ(presenter()->selectedTab(), "feed");
    EXPECT_EQ(presenter()->savedSearch(), "");
    EXPECT_EQ(presenter()->savedMood(), "Все");
    EXPECT_FALSE(presenter()->composing());
}

TEST_F(ComposeSheet, TheRequestIDBelongsToThePayload) {
    openSheet();
    fillForm("Мурка");
    // Each publish is made by the service but its answer is lost (on both
    // entry points: the publish goes on to the second).
    const auto attempt = [&](std::size_t dropped) {
        community.commitThenDropPublishes(dropped);
        test::clickNamed(window, "composeShare");
        ASSERT_TRUE(test::processUntil([&] { return !sheet() || !compose()->busy(); }, 20000));
    };
    attempt(2);
    EXPECT_EQ(compose()->error().toStdString(), unconfirmed);
    const std::string first = lastRequestID();
    EXPECT_EQ(first, compose()->requestID());
    EXPECT_EQ(community.postsCreated(), 1u);

    // The same post again: the same key, no second post.
    attempt(2);
    EXPECT_EQ(lastRequestID(), first);
    EXPECT_EQ(community.postsCreated(), 1u);

    // A changed caption is another post: a key of its own.
    compose()->setCaption("Другая подпись");
    attempt(2);
    const std::string second = lastRequestID();
    EXPECT_NE(second, first);
    EXPECT_EQ(community.postsCreated(), 2u);
    // So is a changed photo.
    test::clickNamed(window, "composeReplace");
    ASSERT_TRUE(visible("composeSources"));
    const Bytes before = *compose()->jpeg();
    choose("composeImporter", write("other.jpg", test::jpegOf(50, 50)));
    ASSERT_NE(*compose()->jpeg(), before);
    ASSERT_TRUE(visible("composeForm")) << compose()->error().toStdString();
    attempt(2);
    EXPECT_NE(lastRequestID(), first);
    EXPECT_NE(lastRequestID(), second);
    EXPECT_EQ(community.postsCreated(), 3u);

    // Back to the first payload: its key again, and the service's answer is
    // the post it made for it; the sheet closes.
    test::clickNamed(window, "composeReplace");
    choose("composeImporter", files.path() / "cat.jpg");
    compose()->setCaption("");
    attempt(0);
    ASSERT_TRUE(waitClosed());
    EXPECT_EQ(lastRequestID(), first);
    EXPECT_EQ(community.postsCreated(), 3u);

    // Another presentation: another key for the same payload.
    openSheet();
    fillForm("Мурка");
    attempt(0);
    ASSERT_TRUE(waitClosed());
    EXPECT_NE(lastRequestID(), first);
    EXPECT_EQ(community.postsCreated(), 4u);
}

TEST_F(ComposeSheet, APublicationGoesOnWhenTheSheetIsClosed) {
    openSheet();
    presenter()->selectTab("liked");
    fillForm("Мурка");
    auto gate = std::make_shared<Gate>();
    community.holdNext("posts", gate);
    test::clickNamed(window, "composeShare");
    ASSERT_TRUE(test::processUntil([&] { return community.publishes() == 1; }, 20000));
    // The chrome's close button still closes the sheet.
    test::clickNamed(window, "sheetClose");
    ASSERT_TRUE(waitClosed());
    EXPECT_EQ(model.mode(), "liked");

    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return presenter()->selectedTab() == "feed"; }, 20000));
    EXPECT_EQ(model.mode(), "feed");
    EXPECT_EQ(community.postsCreated(), 1u);
}

TEST_F(ComposeSheet, TheCameraHandsItsResultToTheSheet) {
    openSheet();
    test::clickNamed(window, "composeCamera");
    EXPECT_TRUE(compose()->camera());
    ASSERT_TRUE(test::processUntil([&] { return visible("cameraSheet"); }));

    // A failure closes the camera and shows its text; the page stays.
    compose()->acceptCameraResult(false, {}, "Камера не найдена. Выбери готовое фото.");
    EXPECT_FALSE(compose()->camera());
    ASSERT_TRUE(test::processUntil([&] { return !visible("cameraSheet"); }));
    EXPECT_TRUE(visible("composeError"));
    EXPECT_EQ(textOf("composeError"), "Камера не найдена. Выбери готовое фото.");
    EXPECT_TRUE(visible("composeSources"));

    // A photo is prepared like any other.
    test::clickNamed(window, "composeCamera");
    const Bytes shot = test::jpegOf(2400, 1800);
    compose()->acceptCameraResult(true, QByteArray(reinterpret_cast<const char*>(shot.data()), qsizetype(shot.size())), {});
    EXPECT_FALSE(compose()->camera());
    ASSERT_TRUE(test::processUntil([&] { return !compose()->preparing(); }, 20000));
    EXPECT_FALSE(compose()->hasError());
    EXPECT_TRUE(visible("composeForm"));
    QImage prepared;
    ASSERT_TRUE(prepared.loadFromData(compose()->jpeg()->data(), int(compose()->jpeg()->size())));
    EXPECT_EQ(prepared.size(), QSize(1600, 1200));
}


// Through the camera sheet itself, on the app's stand-in camera: a failed
// photo closes the camera and leaves its text on the photo sources; a
// refusal's way back changes nothing; a photo is prepared like any other.
TEST_F(ComposeSheet, TheCameraSheetClosesWithItsPhotoOrItsFailure) {
    auto& camera = *dynamic_cast<FakeCamera*>(view.app().camera());
    const auto shoot = [&] {
        test::clickNamed(window, "composeCamera");
        ASSERT_TRUE(test::processUntil([&] {
            QQuickItem* button = test::namedItem(window, "cameraCapture");
            return button && button->isVisible() && button->isEnabled();
        }));
        test::clickNamed(window, "cameraCapture");
        ASSERT_TRUE(test::processUntil([&] { return !visible("cameraSheet"); }));
        EXPECT_FALSE(compose()->camera());
    };
    openSheet();
    camera.script().photo = FakeCameraScript::Photo::failed;
    shoot();
    EXPECT_EQ(textOf("composeError"), camera.script().photoError);
    EXPECT_TRUE(visible("composeSources"));

    camera.script().access = FakeCameraScript::Access::refused;
    test::clickNamed(window, "composeCamera");
    ASSERT_TRUE(test::processUntil([&] { return visible("cameraRefusal"); }));
    test::clickNamed(window, "cameraBack");
    ASSERT_TRUE(test::processUntil([&] { return !visible("cameraSheet"); }));
    EXPECT_FALSE(compose()->camera());
    EXPECT_EQ(textOf("composeError"), camera.script().photoError);
    EXPECT_FALSE(compose()->jpeg());

    camera.script().access = FakeCameraScript::Access::granted;
    camera.script().photo = FakeCameraScript::Photo::taken;
    shoot();
    ASSERT_TRUE(test::processUntil([&] { return compose()->jpeg() && !compose()->preparing(); }, 20000));
    EXPECT_FALSE(compose()->hasError());
    EXPECT_TRUE(visible("composeForm"));
    QImage prepared;
    ASSERT_TRUE(prepared.loadFromData(compose()->jpeg()->data(), int(compose()->jpeg()->size())));
    EXPECT_EQ(prepared.size(), QSize(640, 480));
}

}  // namespace
}  // namespace qm
