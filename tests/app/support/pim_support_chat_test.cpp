// The support chat against the fake support thread over pinned HTTPS on
// loopback: pages merged by id (newer at the end, older at the start, never
// a reset), the `older` rules, the follow-up page, the read marker, the
// refresh in virtual time, attachments, the error row, and the composer.
#include <gtest/gtest.h>

#include <fstream>

#include <QClipboard>
#include <QGuiApplication>
#include <QSignalSpy>

#include <nlohmann/json.hpp>

#include "app/community/model/pim_api.hpp"
#include "app/support/support_attachment.hpp"
#include "tests/app/community/photo_fixtures.hpp"
#include "tests/app/support/support_chat_fixture.hpp"

namespace qm {
namespace {

using test::FakeReply;
using test::FakeSupportMessage;
using test::Gate;
using test::SupportChatFixture;
using test::supportThread;

// Builds a page by hand, so a test can set `more` whatever the ids are, which the fake thread
// would work out for itself. The six message keys must all be there: a page with one missing or of
// the wrong type does not decode.
std::string pageJSON(const std::vector<std::string>& ids, bool more) {
    nlohmann::ordered_json page;
    page["thread"] = "t1";
    page["status"] = "open";
    page["messages"] = nlohmann::ordered_json::array();
    for (const auto& id : ids) {
        page["messages"].push_back({{"id", id}, {"sender", "support"}, {"name", "Поддержка"}, {"text", "Ответ"},
                                    {"image", false}, {"at", "2026-05-28T10:00:00Z"}});
    }
    page["more"] = more;
    return page.dump();
}

// --- Loading and merging ---

TEST(PimSupportChat, AnEmptyConversationAsksWithoutQueryAndSendsNoReadMarker) {
    SupportChatFixture f;
    // With no messages there is no newest id, so nothing can be marked read, and with no `more`
    // there is no follow-up: the one request is the plain first page.
    f.await(f.chat.load());
    EXPECT_EQ(f.chat.messages()->count(), 0);
    EXPECT_FALSE(f.chat.older());
    EXPECT_FALSE(f.chat.hasError());
    EXPECT_EQ(f.pageQueries(), std::vector<std::string>{""});
    EXPECT_TRUE(f.community.supportReads().empty());
}

TEST(PimSupportChat, AFirstPageWithMoreShowsOlderAndIsFollowedByTheNewerPage) {
    SupportChatFixture f;
    // Ids run from s1 to s25. A page holds 20, so the first one brings s6 to s25 and says there is
    // more.
    f.community.addSupportMessages(supportThread(25));
    f.await(f.chat.load());
    // The latest 20; "more" there means older ones exist.
    EXPECT_EQ(f.chat.messages()->count(), 20);
    EXPECT_EQ(f.shownIDs().front(), "s6");
    EXPECT_TRUE(f.chat.older());
    // The follow-up after the newest found nothing newer and left `older` alone.
    EXPECT_EQ(f.pageQueries(), (std::vector<std::string>{"", "after=s25"}));
    // The marker goes out once for the first page and once for the empty follow-up. Both name the
    // newest message shown, hence s25 twice.
    EXPECT_EQ(f.community.supportReads(), (std::vector<std::string>{"s25", "s25"}));
}

TEST(PimSupportChat, OlderPagesArePrependedInTheirOrderByRowInserts) {
    SupportChatFixture f;
    // 45 messages split into s26 to s45 on the first load, s6 to s25 on the first older page and
    // s1 to s5 on the second, which is short and ends `older`.
    f.community.addSupportMessages(supportThread(45));
    f.await(f.chat.load());
    // The spies are attached after the first load, so its own inserts and its change of the last
    // message are not counted.
    QSignalSpy inserted(f.chat.messages(), &QAbstractItemModel::rowsInserted);
    QSignalSpy reset(f.chat.messages(), &QAbstractItemModel::modelReset);
    QSignalSpy last(&f.chat, &PimSupportChatModel::lastMessageIDChanged);

    f.await(f.chat.loadOlder());
    EXPECT_EQ(f.chat.messages()->count(), 40);
    EXPECT_EQ(f.shownIDs().front(), "s6");
    // Row 20 is the join: the 20 prepended rows end with s25 at row 19, and the former first row
    // follows them.
    EXPECT_EQ(f.shownIDs()[20], "s26");
    EXPECT_TRUE(f.chat.older());
    f.await(f.chat.loadOlder());
    EXPECT_EQ(f.chat.messages()->count(), 45);
    EXPECT_FALSE(f.chat.older());

    // Entries 0 and 1 belong to the first load and its follow-up. Each older page is asked before
    // the oldest message shown at that moment.
    EXPECT_EQ(f.pageQueries().at(2), "before=s26");
    EXPECT_EQ(f.pageQueries().at(3), "before=s6");
    ASSERT_EQ(inserted.count(), 2);
    // The arguments of rowsInserted are parent, first and last, so rows 0 to 19 are one page of 20
    // put in at the top in a single insert.
    EXPECT_EQ(inserted.at(0).at(1).toInt(), 0);
    EXPECT_EQ(inserted.at(0).at(2).toInt(), 19);
    EXPECT_EQ(reset.count(), 0);
    // Older messages do not move the view to the bottom.
    EXPECT_EQ(last.count(), 0);
}

TEST(PimSupportChat, AnOlderPageOfShownIdsChangesNothingButOlder) {
    SupportChatFixture f;
    f.community.addSupportMessages(supportThread(3));
    f.await(f.chat.load());
    // The canned page takes the place of the fake thread. Both of its ids are already shown, so
    // the merge adds no row, yet its `more` still counts because the page was asked for as an
    // older one.
    f.plane.route(std::string(test::FakeCommunity::base) + "support",
                  FakeReply::json(pageJSON({"s1", "s2"}, true)));
    f.await(f.chat.load("s1"));
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"s1", "s2", "s3"}));
    EXPECT_TRUE(f.chat.older());
}

TEST(PimSupportChat, NewerPagesAreFollowedOnlyWhileTheyBringNewMessages) {
    // A service that keeps saying "more" without anything new would keep a
    // literal client asking for ever: the chat stops at the first page that
    // adds nothing.
    SupportChatFixture f;
    // The same page answers every request here. The first answer adds a and b; the second, asked
    // after b, adds nothing, and that ends the loop although `more` is still true.
    f.plane.route(std::string(test::FakeCommunity::base) + "support", FakeReply::json(pageJSON({"a", "b"}, true)));
    f.await(f.chat.load());
    EXPECT_EQ(f.pageQueries(), (std::vector<std::string>{"", "after=b"}));
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"a", "b"}));

    // A burst longer than a page is fetched page by page.
    SupportChatFixture g;
    g.community.setSupportPageSize(2);
    g.community.addSupportMessages(supportThread(2));
    g.await(g.chat.load());
    // Adds s3 to s7. With two to a page, after=s2 brings s3 and s4, after=s4 brings s5 and s6, and
    // after=s6 brings s7 with no more to come. A reload starts after the newest shown id, not with
    // the plain query.
    g.community.addSupportMessages(supportThread(5, 3));
    g.await(g.chat.load());
    EXPECT_EQ(g.pageQueries(), (std::vector<std::string>{"", "after=s2", "after=s4", "after=s6"}));
    EXPECT_EQ(g.chat.messages()->count(), 7);
}

TEST(PimSupportChat, OverlappingRefreshesShowANewMessageOnce) {
    SupportChatFixture f;
    f.community.addSupportMessages(supportThread(2));
    f.await(f.chat.load());
    f.community.addSupportMessages(supportThread(1, 3));
    // The first refresh's page (with s3) waits while a second brings s3 too.
    auto gate = std::make_shared<Gate>();
    // The gate must be set before the load starts, as it holds the next request to arrive.
    f.community.holdNext("support", gate);
    auto first = f.start(f.chat.load());
    // Two queries mean the held request has reached the service. Without this wait the second load
    // could run first and take the gate itself, and the test would then hang on it.
    ASSERT_TRUE(test::processUntil([&] { return f.pageQueries().size() == 2; }));
    f.await(f.chat.load());
    gate->open();
    first.get();
    EXPECT_EQ(f.shownIDs(), (std::vector<std::string>{"s1", "s2", "s3"}));
}

TEST(PimSupportChat, TheReadMarkerGoesOutOnlyWhileActive) {
    SupportChatFixture f;
    f.community.addSupportMessages(supportThread(2));
    f.chat.setActive(false);
    f.await(f.chat.load());
    EXPECT_EQ(f.chat.messages()->count(), 2);
    EXPECT_TRUE(f.community.supportReads().empty());
    f.chat.setActive(true);
    // This load brings nothing new, and the marker still goes out: messages fetched while the chat
    // was inactive are marked by the first load after it becomes active.
    f.await(f.chat.load());
    EXPECT_EQ(f.community.supportReads(), std::vector<std::string>{"s2"});
}

TEST(PimSupportChat, FailuresShowInTheErrorRowUntilALoadSucceeds) {
    struct Case {
        const char* name;
        FakeReply reply;
        // Left empty where the wording is not pinned and it is enough that the row shows.
        std::string text;
        // A page is asked of each entry point in turn after a failed transfer.
        int times = 1;
    };
    const std::vector<Case> cases{
        {"refused", FakeReply::json(R"({"error":"Нет доступа"})", 403), "Нет доступа"},
        {"unreachable", FakeReply::closeWithoutAnswer(), std::string(PimTexts::unreachable), 2},
        // An id that is a number fails the whole page.
        {"malformed", FakeReply::json(R"({"thread":"t","status":"s","more":false,"messages":[{"id":1,)"
                                      R"("sender":"support","name":"","text":"","image":false,"at":""}]})"),
         ""},
        {"flag as number", FakeReply::json(R"({"thread":"t","status":"s","more":false,"messages":[{"id":"x",)"
                                           R"("sender":"support","name":"","text":"","image":1,"at":""}]})"),
         ""},
        {"over the cap", FakeReply::ofSize(PimAPI::replyLimit + 1), std::string(PimTexts::unreachable), 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SupportChatFixture f;
        f.community.addSupportMessages(supportThread(2));
        f.await(f.chat.load());
        // A failed transfer moves on to the next entry point, so one queued failure would be made
        // good by the second and the load would succeed. A reply over the cap counts as a failed
        // transfer too; a 403 or a malformed page is final at once.
        for (int i = 0; i < c.times; ++i) f.community.failNext("support", c.reply);
        f.await(f.chat.load());
        EXPECT_TRUE(f.chat.hasError());
        if (!c.text.empty()) {
            EXPECT_EQ(f.chat.error().toStdString(), c.text);
        }
        // A failed refresh leaves the messages already shown in place.
        EXPECT_EQ(f.chat.messages()->count(), 2);
        // "Повторить" asks for the access again and loads.
        f.await(f.chat.retry());
        EXPECT_FALSE(f.chat.hasError());
        // The count is 1 after two plain loads and a retry, so a plain load does not ask for the
        // access.
        EXPECT_EQ(f.accessAsks, 1);
    }
}

TEST(PimSupportChat, AFailedReadMarkerKeepsThePageButSkipsTheFollowUp) {
    SupportChatFixture f;
    f.community.addSupportMessages(supportThread(25));
    // Fails the marker, not the page. The steps run in the order page, marker, follow-up: the
    // page's 20 rows are merged by then, and the follow-up that `more` would have caused is not
    // asked.
    f.community.failNext("support/read", FakeReply::json(R"({"error":"Не вышло"})", 400));
    f.await(f.chat.load());
    EXPECT_EQ(f.chat.messages()->count(), 20);
    EXPECT_EQ(f.chat.error(), "Не вышло");
    EXPECT_EQ(f.pageQueries().size(), 1u);
}

// --- The chat's task ---

TEST(PimSupportChat, StartLoadsThenRefreshesEveryFiveSecondsWhileActive) {
    SupportChatFixture f;
    f.pendingStatus = "Идёт проверка подключения…";
    f.community.addSupportMessages(supportThread(1));
    f.chat.startChat();
    ASSERT_TRUE(test::processUntil([&] { return f.chat.messages()->count() == 1; }));
    EXPECT_EQ(f.push->steps, std::vector<std::string>{"enable asking"});
    EXPECT_EQ(f.chat.diagnosticNotice(), "Идёт проверка подключения…");

    f.community.addSupportMessages(supportThread(1, 2));
    // Moves the virtual clock by the five seconds of the refresh, so the test does not wait in
    // real time.
    ASSERT_TRUE(f.passUntil(5, [&] { return f.chat.messages()->count() == 2; }));

    // Inactive: the loop sleeps on and asks for nothing.
    f.chat.setActive(false);
    const auto asked = f.pageQueries().size();
    f.pass(5);
    f.pass(5);
    EXPECT_EQ(f.pageQueries().size(), asked);
    f.chat.setActive(true);
    // Cleared while the chat runs, to show that the notice is read again with a refresh and not
    // just at the start.
    f.pendingStatus.reset();
    ASSERT_TRUE(f.passUntil(5, [&] { return f.pageQueries().size() == asked + 1; }));
    EXPECT_EQ(f.chat.diagnosticNotice(), "");
}

TEST(PimSupportChat, WithoutAnAccessTheStartShowsWhyAndAsksNoPush) {
    SupportChatFixture f;
    // The refused access stops the start before the push question and before the first page, so
    // both records stay empty.
    f.accessFailure = OstaError::message("Подтвердите обработку данных VPN");
    f.chat.startChat();
    ASSERT_TRUE(test::processUntil([&] { return f.chat.hasError(); }));
    EXPECT_EQ(f.chat.error(), "Подтвердите обработку данных VPN");
    EXPECT_TRUE(f.push->steps.empty());
    EXPECT_TRUE(f.pageQueries().empty());
    // The refresh still runs and clears the row once loads succeed.
    ASSERT_TRUE(f.passUntil(5, [&] { return !f.chat.hasError(); }));
}

// --- Attachments of messages ---

TEST(PimSupportChat, AttachmentsLoadThroughThePhotoCache) {
    SupportChatFixture f;
    FakeSupportMessage withImage;
    withImage.id = "s1";
    withImage.image = true;
    // Copied with its image flag set, so the chat does ask for the picture. The bytes served for
    // s2 are what fails, at decoding.
    FakeSupportMessage notAnImage = withImage;
    notAnImage.id = "s2";
    f.community.addSupportMessages({withImage, notAnImage});
    f.community.putPhoto("support/images/s1", toString(test::jpegOf(40, 20)));
    f.community.putPhoto("support/images/s2", "no picture here");
    f.await(f.chat.load());

    f.await(f.chat.loadImage("s1"));
    const QModelIndex row = f.chat.messages()->index(0);
    EXPECT_EQ(row.data(SupportMessageList::PictureSizeRole).toSizeF(), QSizeF(40, 20));
    EXPECT_FALSE(f.chat.hasError());
    // Again: from the cache, no second download.
    f.await(f.chat.loadImage("s1"));
    EXPECT_EQ(f.requestsTo("support/images/s1"), 1u);

    f.await(f.chat.loadImage("s2"));
    EXPECT_TRUE(f.chat.hasError());
    // The failure is told in the error row, and the message keeps an empty picture.
    EXPECT_TRUE(f.chat.messages()->index(1).data(SupportMessageList::PictureRole).value<QImage>().isNull());
}

// --- The composer ---

std::string sentField(const std::string& body, const char* key) {
    // Throws when the key is missing or is not a string, so a request without the field fails the
    // test.
    return nlohmann::json::parse(body).at(key).get<std::string>();
}

// Four sends: two that fail with the same text, one that succeeds after an edit, and one that
// succeeds with that text typed anew. The request ids must come out as A, A, B, C.
TEST(PimSupportChat, TheRequestIDIsKeptForARetryAndRenewedAfterAnyChange) {
    SupportChatFixture f;
    f.chat.setText(QStringLiteral("  Не работает  "));
    f.community.failNext("support", FakeReply::json(R"({"error":"Сбой"})", 500));
    f.await(f.chat.send());
    EXPECT_EQ(f.chat.error(), "Сбой");
    // A failed send leaves the text as typed, outer spaces included, ready for the retry.
    EXPECT_EQ(f.chat.text(), "  Не работает  ");
    f.community.failNext("support", FakeReply::json(R"({"error":"Сбой"})", 500));
    f.await(f.chat.send());
    f.chat.setText(QStringLiteral("  Не работает!"));
    f.await(f.chat.send());
    // The success before this emptied the composer, so the text has to be set again even though it
    // is the same.
    f.chat.setText(QStringLiteral("  Не работает!"));
    f.await(f.chat.send());

    const auto sends = f.community.supportSends();
    ASSERT_EQ(sends.size(), 2u);  // the failed ones were answered before the thread saw them
    // Taken from the server's own record, which includes the two failed sends. Page requests go to
    // the same path, hence the filter on POST below.
    const auto posts = f.plane.requests(std::string(test::FakeCommunity::base) + "support");
    std::vector<std::string> ids;
    for (const auto& request : posts) {
        if (request.method == "POST") ids.push_back(sentField(request.body, "requestID"));
    }
    ASSERT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids[0], ids[1]);  // an unchanged retry
    EXPECT_NE(ids[1], ids[2]);  // the text changed
    EXPECT_NE(ids[2], ids[3]);  // the same text again after a success
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(sentField(sends[0], "text"), "  Не работает!");
    EXPECT_EQ(sentField(sends[0], "image"), "");

    // After a success the composer is empty and the message shows.
    EXPECT_EQ(f.chat.text(), "");
    EXPECT_FALSE(f.chat.busy());
    EXPECT_FALSE(f.chat.hasError());
    EXPECT_EQ(f.chat.messages()->count(), 2);
    EXPECT_TRUE(f.chat.messages()->items().back().mine());
}

TEST(PimSupportChat, TheSendGuardFollowsTextAttachmentAndBusy) {
    SupportChatFixture f;
    EXPECT_FALSE(f.chat.canSend());
    EXPECT_TRUE(f.chat.sendDimmed());
    // Blank text alone does not count as something to send; an attachment does, even next to blank
    // text.
    f.chat.setText(QStringLiteral(" \n\t "));
    EXPECT_FALSE(f.chat.canSend());
    f.chat.prepareAttachment(test::jpegOf(8, 8));
    EXPECT_TRUE(f.chat.canSend());
    EXPECT_FALSE(f.chat.sendDimmed());

    // Holds the reply back, so that the busy state lasts long enough to be looked at.
    auto gate = std::make_shared<Gate>();
    f.community.holdNext("support", gate);
    auto sending = f.start(f.chat.send());
    ASSERT_TRUE(test::processUntil([&] { return f.chat.busy(); }));
    EXPECT_FALSE(f.chat.canSend());
    EXPECT_FALSE(f.chat.sendDimmed());  // the progress shows at full strength
    EXPECT_EQ(f.chat.sendLabel(), "Отправляем сообщение");
    // A second press meanwhile sends nothing.
    f.await(f.chat.send());
    // Must come before the wait on `sending`, which cannot finish while the gate is shut.
    gate->open();
    sending.get();
    ASSERT_EQ(f.community.supportSends().size(), 1u);
    // Only spaces with a picture go as typed.
    EXPECT_EQ(sentField(f.community.supportSends()[0], "text"), " \n\t ");
    EXPECT_FALSE(f.chat.hasAttachment());
    EXPECT_EQ(f.chat.sendLabel(), "Отправить сообщение");
}

TEST(PimSupportChat, ASentPictureComesBackAsTheMessagesAttachment) {
    SupportChatFixture f;
    f.chat.prepareAttachment(test::encodeImage(test::twoColourImage(30, 10), "png"));
    // Copied before the send, since a success removes the attachment. It is the converted JPEG,
    // not the PNG handed in, that must arrive byte for byte.
    const Bytes jpeg = *f.chat.attachment();
    f.await(f.chat.send());
    const auto sent = base64::decode(sentField(f.community.supportSends()[0], "image"));
    ASSERT_TRUE(sent);
    EXPECT_EQ(*sent, jpeg);
    ASSERT_EQ(f.chat.messages()->count(), 1);
    EXPECT_TRUE(f.chat.messages()->items()[0].image);
}

TEST(PimSupportChat, AttachmentsAreCheckedAndBecomeJpeg) {
    // The boundary is 8 MiB exactly, before conversion.
    const Bytes jpeg = test::jpegOf(16, 16);
    // The padding makes a valid picture of exactly the wanted size, so the size alone decides
    // between this call and the next.
    EXPECT_NO_THROW(SupportAttachment::prepare(test::paddedTo(jpeg, SupportAttachment::limit)));
    // Caught by hand because the text is compared as well; ADD_FAILURE reports the case where
    // nothing is thrown.
    try {
        SupportAttachment::prepare(test::paddedTo(jpeg, SupportAttachment::limit + 1));
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), "Выберите изображение до 8 МБ");
    }
    try {
        SupportAttachment::prepare(toBytes("not a picture"));
        ADD_FAILURE() << "accepted";
    } catch (const Error& error) {
        EXPECT_EQ(error.text(), "Не удалось открыть скриншот");
    }
    // A PNG becomes a JPEG of the same size in pixels.
    const Bytes converted = SupportAttachment::prepare(test::encodeImage(test::twoColourImage(33, 21), "png"));
    ASSERT_GE(converted.size(), 3u);
    // FF D8 is the marker every JPEG starts with.
    EXPECT_EQ(converted[0], 0xFF);
    EXPECT_EQ(converted[1], 0xD8);
    const QImage decoded = QImage::fromData(converted.data(), int(converted.size()));
    EXPECT_EQ(decoded.size(), QSize(33, 21));

    // A refused picture leaves the earlier attachment in place.
    SupportChatFixture f;
    f.chat.prepareAttachment(jpeg);
    const Bytes kept = *f.chat.attachment();
    // Here the refusal reaches the caller as an exception, while pasting and importing a file put
    // their refusals in the error row.
    EXPECT_THROW(f.chat.prepareAttachment(test::paddedTo(jpeg, SupportAttachment::limit + 1)), Error);
    EXPECT_EQ(*f.chat.attachment(), kept);
    f.chat.removeAttachment();
    EXPECT_FALSE(f.chat.hasAttachment());
}

TEST(PimSupportChat, PastingTakesImagesOnly) {
    SupportChatFixture f;
    // The clipboard belongs to the whole application, so each step sets its own content first.
    QGuiApplication::clipboard()->setText(QStringLiteral("просто текст"));
    f.chat.pasteFromClipboard();
    EXPECT_EQ(f.chat.error(), "Скопируйте изображение или скриншот, затем вставьте его сюда");
    EXPECT_FALSE(f.chat.hasAttachment());

    QGuiApplication::clipboard()->setImage(test::twoColourImage(12, 6));
    f.chat.pasteFromClipboard();
    ASSERT_TRUE(f.chat.hasAttachment());
    EXPECT_EQ(f.chat.attachment()->at(0), 0xFF);
    EXPECT_EQ(f.chat.attachmentPreview().isNull(), false);
}

TEST(PimSupportChat, AFileIsReadWithTheAttachmentsLimit) {
    SupportChatFixture f;
    const auto small = f.home.path() / "shot.png";
    const auto large = f.home.path() / "large.jpg";
    {
        const Bytes png = test::encodeImage(test::twoColourImage(20, 20), "png");
        // The stream is a temporary: it is flushed and closed at the end of the statement, so the
        // file is complete before the import reads it.
        std::ofstream(small, std::ios::binary).write(reinterpret_cast<const char*>(png.data()), std::streamsize(png.size()));
        const Bytes big = test::paddedTo(test::jpegOf(8, 8), SupportAttachment::limit + 1);
        std::ofstream(large, std::ios::binary).write(reinterpret_cast<const char*>(big.data()), std::streamsize(big.size()));
    }
    f.await(f.chat.importFile(QUrl::fromLocalFile(QString::fromStdString(large.string()))));
    EXPECT_EQ(f.chat.error(), "Выберите изображение до 8 МБ");
    EXPECT_FALSE(f.chat.hasAttachment());
    f.await(f.chat.importFile(QUrl::fromLocalFile(QString::fromStdString(small.string()))));
    ASSERT_TRUE(f.chat.hasAttachment());
    // A PNG file starts with 0x89, so 0xFF shows that an imported file goes through the same
    // conversion to JPEG.
    EXPECT_EQ(f.chat.attachment()->at(0), 0xFF);
}

}  // namespace
}  // namespace qm
