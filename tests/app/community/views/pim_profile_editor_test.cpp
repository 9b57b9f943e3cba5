// The profile editor over the community model and the fake community
// service: the save of the draft as typed, the retry, the avatar chosen as a
// photo or a file (bounded reads, the 40 MB limit, one upload at a time), its
// removal, and an upload that a profile load overtook.
#include <gtest/gtest.h>

// The community fixture's Asio headers come before Qt's "emit" macro.
#include "tests/app/community/views/community_model_fixture.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <QBuffer>
#include <QImageReader>
#include <QSignalSpy>

#include "app/community/views/pim_profile_editor.hpp"
#include "app/shell/photo_sources.hpp"
#include "tests/app/community/photo_fixtures.hpp"

namespace qm {
namespace {

using test::FakeReply;

class ProfileEditor : public test::CommunityModelFixture, public ::testing::Test {
protected:
    ProfileEditor() {
        test::FakeProfile profile;
        profile.username = "murka";
        profile.displayName = "Мурка";
        profile.bio = "Сплю на солнце";
        profile.accountEmail = "murka@example.org";
        community.setProfile(profile);
        editor.setModel(&model);
        editor.setPhotos(&files);
    }

    // The sheet's opening: the first profile load, then the editor takes it.
    void openLoaded() {
        await(model.loadProfile());
        editor.takeOpeningLoad();
        ASSERT_TRUE(editor.ready());
    }
    std::filesystem::path writeFile(const std::string& name, const Bytes& bytes) {
        const auto path = home.path() / name;
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return path;
    }
    static QUrl urlOf(const std::filesystem::path& path) {
        return QUrl::fromLocalFile(QString::fromStdString(path.string()));
    }
    std::size_t profileLoads() const {
        std::size_t loads = 0;
        for (const auto& request : plane.requests(std::string(test::FakeCommunity::base) + "profile")) {
            loads += request.method == "GET";
        }
        return loads;
    }
    std::size_t avatarUploads() const { return requestsTo("profile/avatar"); }
    QString error() const { return editor.errorValue(); }

    PhotoSources files;
    PimProfileEditor editor;
};

TEST_F(ProfileEditor, SavesTheDraftExactlyAsTypedAndHandsTheAnswerToTheModel) {
    openLoaded();
    EXPECT_EQ(editor.draft().username, "murka");
    EXPECT_EQ(editor.draft().displayName, "Мурка");
    QSignalSpy saved(&editor, &PimProfileEditor::saved);
    // Broken rules are the service's to judge: spaces, Cyrillic, empty fields.
    editor.setDraftText("username", " Кот Васька  ");
    editor.setDraftText("displayName", "");
    editor.setDraftText("bio", "живу с двумя котами\t");
    EXPECT_TRUE(editor.canChange());

    // The button is off at once, before the request is under way.
    editor.save();
    EXPECT_TRUE(editor.saving());
    EXPECT_FALSE(editor.canChange());
    EXPECT_EQ(editor.saveTitle(), "Сохраняем…");
    ASSERT_TRUE(test::processUntil([&] { return !editor.saving(); }));

    ASSERT_EQ(community.profileSaves().size(), 1u);
    EXPECT_EQ(json::parse(community.profileSaves()[0]),
              json::parse(R"({"username":" Кот Васька  ","displayName":"","bio":"живу с двумя котами\t"})"));
    EXPECT_EQ(saved.count(), 1);
    EXPECT_FALSE(editor.saving());
    EXPECT_FALSE(editor.hasError());
    EXPECT_EQ(editor.saveTitle(), "Сохранить профиль");
    EXPECT_EQ(model.profile().username, " Кот Васька  ");
    EXPECT_EQ(model.profile().displayName, "");
    // Neither the profile nor the feed is asked for again.
    EXPECT_EQ(profileLoads(), 1u);
    EXPECT_EQ(requestsTo("posts"), 0u);
    // Opening the editor again shows what the service returned.
    editor.setDraftText("bio", "другое");
    editor.fillDraft();
    EXPECT_EQ(editor.draft().bio, "живу с двумя котами\t");
}

TEST_F(ProfileEditor, ARefusedOrUndeliveredSaveKeepsWhatWasTypedAndShowsWhy) {
    openLoaded();
    QSignalSpy saved(&editor, &PimProfileEditor::saved);
    struct Case {
        const char* name;
        FakeReply reply;
        const char* text;
    };
    const Case cases[] = {
        {"the service's refusal", FakeReply::json(R"({"error":"Юзернейм занят"})", 409), "Юзернейм занят"},
        {"no answer", FakeReply::closeWithoutAnswer(), "Не удалось отправить запрос. Проверьте связь и повторите"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        editor.setDraftText("username", "кот с пробелом");
        community.failNext("profile", c.reply);
        await(editor.saveProfile());
        EXPECT_EQ(error(), QString::fromUtf8(c.text));
        EXPECT_FALSE(editor.saving());
        EXPECT_TRUE(editor.canChange());
        EXPECT_EQ(editor.draft().username, "кот с пробелом");
        EXPECT_EQ(model.profile().username, "murka");
    }
    EXPECT_EQ(saved.count(), 0);
    // The next save clears the failure as it starts, and goes through.
    await(editor.saveProfile());
    EXPECT_FALSE(editor.hasError());
    EXPECT_EQ(saved.count(), 1);
    EXPECT_EQ(model.profile().username, "кот с пробелом");
}

TEST_F(ProfileEditor, UntilALoadSucceedsNothingCanBeSavedAndTheRetryRefillsTheDraft) {
    community.failNext("profile", FakeReply::json(R"({"error":"Профиль недоступен"})", 403));
    await(model.loadProfile());
    editor.takeOpeningLoad();
    EXPECT_FALSE(editor.ready());
    EXPECT_FALSE(editor.canChange());
    EXPECT_EQ(error(), "Профиль недоступен");
    // The fields can be edited all the same; the retry replaces the text.
    editor.setDraftText("displayName", "набрано до повтора");

    community.failNext("profile", FakeReply::json(R"({"error":"Всё ещё недоступен"})", 403));
    await(editor.reload());
    EXPECT_FALSE(editor.ready());
    EXPECT_EQ(error(), "Всё ещё недоступен");

    await(editor.reload());
    EXPECT_TRUE(editor.ready());
    EXPECT_TRUE(editor.canChange());
    EXPECT_FALSE(editor.hasError());
    EXPECT_EQ(editor.draft().displayName, "Мурка");
    EXPECT_EQ(editor.draft().bio, "Сплю на солнце");
}

TEST_F(ProfileEditor, AChosenFileBecomesTheAvatarAsAPreparedPhoto) {
    openLoaded();
    editor.setDraftText("bio", "не сохранено");
    const auto photo = writeFile("cat.png", test::encodeImage(test::twoColourImage(3200, 1000), "png"));

    QSignalSpy uploading(&editor, &PimProfileEditor::uploadingAvatarChanged);
    await(editor.importFile(urlOf(photo)));
    EXPECT_EQ(uploading.count(), 2);  // on, then off
    EXPECT_FALSE(editor.uploadingAvatar());
    EXPECT_FALSE(editor.hasError());

    // What left the device is a JPEG of at most 1600 pixels.
    const std::string sent = community.lastAvatarUpload();
    QByteArray bytes(sent.data(), qsizetype(sent.size()));
    QBuffer buffer(&bytes);
    QImageReader reader(&buffer);
    EXPECT_EQ(reader.format(), "jpeg");
    EXPECT_EQ(reader.size(), QSize(1600, 500));

    // The model holds the service's answer; the draft takes its avatar and
    // keeps its unsaved text.
    ASSERT_TRUE(community.profile().avatar);
    EXPECT_EQ(model.profile().avatar, community.profile().avatar);
    EXPECT_EQ(editor.draft().avatar, community.profile().avatar);
    EXPECT_EQ(editor.draft().bio, "не сохранено");
    EXPECT_TRUE(editor.hasAvatar());
}

TEST_F(ProfileEditor, FilesAreReadOnlyUpToFortyMillionBytesAndOnlyWhenTheyAreFiles) {
    openLoaded();
    const Bytes small = test::jpegOf(40, 30);
    // Sparse files: the size the limit is about, without writing it.
    const auto sized = [&](const std::string& name, std::uintmax_t size) {
        const auto path = writeFile(name, small);
        std::filesystem::resize_file(path, size);
        return path;
    };
    const auto fifo = home.path() / "fifo.jpg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        std::filesystem::path file;
        const char* error;  // "" when it is uploaded
    };
    const Case cases[] = {
        {"exactly 40,000,000 bytes", sized("limit.jpg", 40'000'000), ""},
        {"one byte more", sized("over.jpg", 40'000'001), "Выберите фото до 40 МБ"},
        {"a FIFO, which would never end", fifo, "Не удалось открыть фотографию"},
        {"a folder", home.path(), "Не удалось открыть фотографию"},
        {"not a photo", writeFile("notes.jpg", Bytes{'n', 'o', 't', 'e', 's'}), "Не удалось открыть фотографию"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = avatarUploads();
        await(editor.importFile(urlOf(c.file)));
        EXPECT_EQ(error(), QString::fromUtf8(c.error));
        // A refused file never reaches the service.
        EXPECT_EQ(avatarUploads(), before + (*c.error == '\0' ? 1 : 0));
        EXPECT_FALSE(editor.uploadingAvatar());
    }
}

TEST_F(ProfileEditor, APickedPhotoUploadsOnceAndIsClearedSoThatItCanBePickedAgain) {
    openLoaded();
    const auto photo = writeFile("picked.jpg", test::jpegOf(300, 200));
    const auto empty = writeFile("empty.jpg", Bytes{});
    const auto broken = writeFile("broken.jpg", Bytes{0xFF, 0xD8, 0xFF, 0x00});

    editor.setAvatarPhoto(urlOf(photo));
    ASSERT_TRUE(test::processUntil([&] { return avatarUploads() == 1 && !editor.uploadingAvatar(); }));
    EXPECT_TRUE(editor.avatarPhoto().isEmpty());
    // The same photo again is a new choice, and a new upload.
    editor.setAvatarPhoto(urlOf(photo));
    ASSERT_TRUE(test::processUntil([&] { return avatarUploads() == 2 && !editor.uploadingAvatar(); }));

    // A photo that gives no data is left without a word, and stays chosen.
    editor.setAvatarPhoto(urlOf(empty));
    test::processUntil([] { return false; }, 200);
    EXPECT_FALSE(editor.hasError());
    EXPECT_EQ(editor.avatarPhoto(), urlOf(empty));
    EXPECT_EQ(avatarUploads(), 2u);

    // One that is no image fails to prepare: its text, and the choice cleared.
    editor.setAvatarPhoto(urlOf(broken));
    ASSERT_TRUE(test::processUntil([&] { return editor.hasError(); }));
    EXPECT_EQ(error(), "Не удалось открыть фотографию");
    EXPECT_TRUE(editor.avatarPhoto().isEmpty());
    EXPECT_EQ(avatarUploads(), 2u);
}

TEST_F(ProfileEditor, APhotoChosenDuringAnUploadIsDropped) {
    openLoaded();
    auto gate = std::make_shared<test::Gate>();
    community.holdNext("profile/avatar", gate);
    auto first = start(editor.uploadAvatar(test::jpegOf(64, 64)));
    ASSERT_TRUE(test::processUntil([&] { return avatarUploads() == 1; }));
    EXPECT_TRUE(editor.uploadingAvatar());
    EXPECT_FALSE(editor.canChange());

    await(editor.uploadAvatar(test::jpegOf(32, 32)));
    EXPECT_TRUE(editor.uploadingAvatar());
    gate->open();
    first.get();
    EXPECT_FALSE(editor.uploadingAvatar());
    EXPECT_EQ(avatarUploads(), 1u);
    EXPECT_FALSE(editor.hasError());
}

TEST_F(ProfileEditor, AnUploadOvertakenByAProfileLoadIsNoFailureAndItsAvatarIsShown) {
    openLoaded();
    ASSERT_FALSE(model.profile().avatar);
    auto gate = std::make_shared<test::Gate>();
    community.holdNext("profile/avatar", gate);
    auto upload = start(editor.uploadAvatar(test::jpegOf(64, 64)));
    ASSERT_TRUE(test::processUntil([&] { return avatarUploads() == 1; }));
    // A profile load answers while the upload waits: the service has no
    // avatar yet, and the model's answer to the upload will be stale.
    await(model.loadProfile());
    EXPECT_EQ(profileLoads(), 2u);
    gate->open();
    upload.get();

    EXPECT_FALSE(editor.hasError());
    EXPECT_FALSE(editor.uploadingAvatar());
    // One more load shows what the service holds.
    EXPECT_EQ(profileLoads(), 3u);
    ASSERT_TRUE(community.profile().avatar);
    EXPECT_EQ(model.profile().avatar, community.profile().avatar);
    EXPECT_EQ(editor.draft().avatar, community.profile().avatar);
}

TEST_F(ProfileEditor, RemovingTheAvatarKeepsAnEarlierFailureInViewUntilItEnds) {
    test::FakeProfile profile = community.profile();
    profile.avatar = "avatar00000000000007";
    community.setProfile(profile);
    openLoaded();
    EXPECT_TRUE(editor.hasAvatar());
    EXPECT_EQ(editor.draft().avatar, "avatar00000000000007");

    community.failNext("profile", FakeReply::json(R"({"error":"Юзернейм занят"})", 409));
    await(editor.saveProfile());
    auto gate = std::make_shared<test::Gate>();
    community.holdNext("profile/avatar/delete", gate);
    editor.deleteAvatar();
    EXPECT_TRUE(editor.uploadingAvatar());
    EXPECT_EQ(error(), "Юзернейм занят");
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return !editor.uploadingAvatar(); }));
    EXPECT_FALSE(editor.draft().avatar);
    EXPECT_FALSE(model.profile().avatar);
    EXPECT_FALSE(editor.hasAvatar());
    EXPECT_EQ(error(), "Юзернейм занят");

    community.failNext("profile/avatar/delete", FakeReply::json(R"({"error":"Попробуй позже"})", 503));
    await(editor.removeAvatar());
    EXPECT_EQ(error(), "Попробуй позже");
    EXPECT_FALSE(editor.uploadingAvatar());
}

TEST_F(ProfileEditor, ASaveGoesOnAfterTheSheetClosedAndTheModelStillTakesItsAnswer) {
    openLoaded();
    auto gate = std::make_shared<test::Gate>();
    community.holdNext("profile", gate);
    auto sheetEditor = std::make_unique<PimProfileEditor>();
    sheetEditor->setModel(&model);
    sheetEditor->fillDraft();
    sheetEditor->setDraftText("displayName", "Мурёна");
    sheetEditor->save();
    ASSERT_TRUE(test::processUntil([&] { return community.profileSaves().size() == 1; }));
    sheetEditor.reset();
    gate->open();
    ASSERT_TRUE(test::processUntil([&] { return model.profile().displayName == "Мурёна"; }));
}

}  // namespace
}  // namespace qm
