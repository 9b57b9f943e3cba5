#pragma once

// The multipart form of a post publish: four text parts ("name", "caption",
// "mood", "requestID", values copied unchanged) and the JPEG as "cat.jpg",
// separated by the boundary "Quillmere-" + an upper-case UUID (46
// characters), lines ended by CRLF.

#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"

namespace qm {

struct PublishForm {
    std::string boundary;
    std::string contentType;  // "multipart/form-data; boundary=" + boundary
    std::string body;

    // `uuid` is the boundary's UUID text (a new random one for every publish).
    static PublishForm make(std::string_view uuid, std::string_view name, std::string_view caption,
                            std::string_view mood, std::string_view requestID, const Bytes& jpeg);
};

}  // namespace qm
