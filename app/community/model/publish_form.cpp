/*
 * Assembles the complete request body in one string: the text parts, then the image, then the
 * closing delimiter. The boundary is set first because the content type and every delimiter line
 * must carry the same text.
 */
#include "app/community/model/publish_form.hpp"

namespace qm {

PublishForm PublishForm::make(std::string_view uuid, std::string_view name, std::string_view caption,
                              std::string_view mood, std::string_view requestID, const Bytes& jpeg) {
    static constexpr std::string_view crlf = "\r\n";
    PublishForm form;
    form.boundary = "Quillmere-" + std::string(uuid);
    form.contentType = "multipart/form-data; boundary=" + form.boundary;

    std::string& out = form.body;
    // The estimate only saves reallocations; a longer body still grows as needed.
    out.reserve(jpeg.size() + 512 + name.size() + caption.size() + mood.size() + requestID.size());
    const auto textPart = [&](std::string_view key, std::string_view value) {
        out.append("--").append(form.boundary).append(crlf);
        out.append("Content-Disposition: form-data; name=\"").append(key).append("\"").append(crlf);
        // The empty line ends the part's headers, so it is needed even before an empty value.
        out.append(crlf);
        out.append(value).append(crlf);
    };
    textPart("name", name);
    textPart("caption", caption);
    textPart("mood", mood);
    textPart("requestID", requestID);
    out.append("--").append(form.boundary).append(crlf);
    out.append("Content-Disposition: form-data; name=\"image\"; filename=\"cat.jpg\"").append(crlf);
    out.append("Content-Type: image/jpeg").append(crlf);
    out.append(crlf);
    // The explicit length keeps zero bytes inside the JPEG.
    out.append(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
    // The trailing "--" marks the end of the form.
    out.append(crlf).append("--").append(form.boundary).append("--").append(crlf);
    return form;
}

}  // namespace qm
