#pragma once

// The records of the support endpoints under "v1/access/cats/": one message
// of the conversation, a page of GET "support", the answer to a sent
// message and the unread summary of GET "support/unread".
//
// Decoding is strict (json_codec.hpp): every key listed is required, not
// null and of its JSON type (a number for an id, 0 or 1 for a flag fail the
// whole page); unknown keys are ignored.

#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "platform/core/json_codec.hpp"

namespace qm {

struct SupportMessage {
    std::string id;
    // Exactly "user" for the customer's own messages; anything else is support.
    std::string sender;
    std::string name;
    // May be empty: a message with only an image.
    std::string text;
    // The message has one image, fetched by its id (PimPath::supportImage).
    bool image = false;
    // ISO 8601 text, parsed where a date is needed.
    std::string at;

    bool mine() const { return sender == "user"; }

    static constexpr auto jsonFields() {
        return std::tuple{json::field("id", &SupportMessage::id), json::field("sender", &SupportMessage::sender),
                          json::field("name", &SupportMessage::name), json::field("text", &SupportMessage::text),
                          json::field("image", &SupportMessage::image), json::field("at", &SupportMessage::at)};
    }
    bool operator==(const SupportMessage&) const = default;
};

struct SupportPage {
    std::string thread;
    std::string status;
    // Oldest first; shown in this order, never sorted.
    std::vector<SupportMessage> messages;
    bool more = false;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("thread", &SupportPage::thread), json::field("status", &SupportPage::status),
                          json::field("messages", &SupportPage::messages), json::field("more", &SupportPage::more)};
    }
};

// The answer to POST "support": the id is decoded and not used.
struct SupportSent {
    std::string id;

    static constexpr auto jsonFields() { return std::tuple{json::field("id", &SupportSent::id)}; }
};

struct SupportUnread {
    std::int64_t count = 0;
    // The latest support reply, by which the poll tells a new reply.
    std::string lastID;

    static constexpr auto jsonFields() {
        return std::tuple{json::field("count", &SupportUnread::count), json::field("lastID", &SupportUnread::lastID)};
    }
};

}  // namespace qm
