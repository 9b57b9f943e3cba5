/*
 * Pins the exact bytes of the multipart upload body and the escaping of ids placed in request
 * paths. Both tests compare whole strings, so a change to part order, line endings or escaping
 * shows up here.
 */
#include <gtest/gtest.h>

#include "app/community/model/pim_path.hpp"
#include "app/community/model/publish_form.hpp"
#include "platform/core/osta_error.hpp"

namespace qm {
namespace {

TEST(PublishFormTest, TheBodyMatchesTheGoldenBytes) {
    // The bytes include a NUL and a CR LF pair, so cutting at the NUL or converting newlines would
    // break the match.
    const Bytes jpeg = {0xFF, 0xD8, 0x00, 0x0D, 0x0A, 0xFF, 0xD9};
    const auto form = PublishForm::make("E621E1F8-C36C-495A-93FC-0C247A3E6E5F", "Барсик", "line 1\r\nline 2", "",
                                        "REQ-7", jpeg);
    const std::string b = "Quillmere-E621E1F8-C36C-495A-93FC-0C247A3E6E5F";
    // Ten characters of "Quillmere-" plus the 36 of the UUID.
    EXPECT_EQ(form.boundary.size(), 46u);
    EXPECT_EQ(form.contentType, "multipart/form-data; boundary=" + b);
    // The empty mood still gets its own part, and the explicit length 7 keeps the image's NUL in
    // the expected string.
    const std::string golden =
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"name\"\r\n\r\nБарсик\r\n"
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"caption\"\r\n\r\nline 1\r\nline 2\r\n"
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"mood\"\r\n\r\n\r\n"
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"requestID\"\r\n\r\nREQ-7\r\n"
        "--" + b + "\r\n" +
        "Content-Disposition: form-data; name=\"image\"; filename=\"cat.jpg\"\r\n"
        "Content-Type: image/jpeg\r\n\r\n" +
        std::string("\xFF\xD8\x00\x0D\x0A\xFF\xD9", 7) + "\r\n--" + b + "--\r\n";
    EXPECT_EQ(form.body, golden);
}

TEST(PimPathTest, EveryIdIsExactlyOneSegment) {
    EXPECT_EQ(PimPath::postImage("abc-_~9"), "posts/abc-_~9/image");
    EXPECT_EQ(PimPath::postImage("../profile"), "posts/%2E%2E%2Fprofile/image");
    EXPECT_EQ(PimPath::avatar("a/b?c#d"), "avatars/a%2Fb%3Fc%23d");
    // The percent sign is itself escaped, so decoding once gives back "x%2F", not "x/".
    EXPECT_EQ(PimPath::postDelete("x%2F"), "posts/x%252F/delete");
    EXPECT_EQ(PimPath::supportImage("m 1"), "support/images/m%201");
    EXPECT_EQ(PimPath::commentDelete("c.1"), "comments/c%2E1/delete");
    // Escaping cannot rescue these: an empty id leaves no segment, and URL parsers may treat
    // "%2E%2E" as "..".
    for (const char* id : {"", ".", ".."}) {
        SCOPED_TRACE(id);
        try {
            PimPath::postDelete(id);
            ADD_FAILURE() << "accepted";
        } catch (const Error& error) {
            EXPECT_TRUE(OstaError::isMessage(error));
            EXPECT_EQ(error.text(), "Не удалось выполнить запрос");
        }
    }
}

}  // namespace
}  // namespace qm
