/*
 * Carries requests between a pair of descriptors and the plug-in. run() reads frames, each a
 * 4-byte little-endian length and a JSON body, and hands every usable one to the plug-in as a
 * heap-allocated Request. The answer comes back through complete() and finish(), possibly on
 * another thread and in another order, so replies carry the request's id. writeMutex_ keeps reply
 * frames whole, and flightMutex_ guards the count that run() waits on before returning.
 */
#include "safari/lanternfly_host.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "platform/core/json_codec.hpp"

namespace qm {
namespace {

// read() on a pipe may return less than asked, so it loops. End of input and a read error both
// give false, even when part of the data has arrived.
bool readExactly(int input, std::uint8_t* data, std::size_t count) {
    std::size_t have = 0;
    while (have < count) {
        const ssize_t got = ::read(input, data + have, count - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        have += static_cast<std::size_t>(got);
    }
    return true;
}

void warn(const std::string& line) { std::fprintf(stderr, "lanternfly-host: %s\n", line.c_str()); }

}  // namespace

// One request between its frame and its one completion.
struct LanternflyHost::Request {
    LanternflyHost* host = nullptr;
    std::string id;
    std::atomic<bool> completed{false};
};

LanternflyHost::LanternflyHost(Plugin plugin, int input, int output)
    : plugin_(plugin), input_(input), output_(output) {}

std::optional<LanternflyHost::Envelope> LanternflyHost::parseEnvelope(const std::string& body, std::string& reason) {
    json::Json envelope;
    try {
        envelope = json::parse(body);
    } catch (const Error& error) {
        reason = "a request that is not JSON (" + error.text() + ")";
        return std::nullopt;
    }
    if (!envelope.is_object()) {
        reason = "a request that is not an object";
        return std::nullopt;
    }
    const auto id = envelope.find("id");
    if (id == envelope.end() || !(id->is_string() || id->is_number())) {
        reason = "a request without an id";
        return std::nullopt;
    }
    const auto replace = json::Json::error_handler_t::replace;
    Envelope result;
    // The id is kept as JSON text so finish() can paste it back unchanged: 7 stays 7, and "7"
    // keeps its quotes. The replace handler substitutes invalid UTF-8 where dump() would otherwise
    // throw.
    result.id = id->dump(-1, ' ', false, replace);
    const auto items = envelope.find("items");
    // Missing items become the text null. Their type is not checked here, so the plug-in may get
    // something other than an array.
    result.items = items == envelope.end() ? "null" : items->dump(-1, ' ', false, replace);
    return result;
}

bool LanternflyHost::writeFrame(const std::string& body) {
    std::uint8_t header[4];
    const auto length = static_cast<std::uint32_t>(body.size());
    // Lowest byte first, whatever the machine's own order: a body of 300 bytes gets the header 44,
    // 1, 0, 0.
    for (int i = 0; i < 4; ++i) header[i] = static_cast<std::uint8_t>(length >> (8 * i));
    std::string frame(reinterpret_cast<const char*>(header), 4);
    frame += body;
    // One frame at a time: a frame over the pipe's atomic size takes several
    // writes, which must not interleave with another reply's.
    std::lock_guard lock(writeMutex_);
    std::size_t sent = 0;
    while (sent < frame.size()) {
        const ssize_t wrote = ::write(output_, frame.data() + sent, frame.size() - sent);
        if (wrote < 0 && errno == EINTR) continue;
        if (wrote <= 0) return false;
        sent += static_cast<std::size_t>(wrote);
    }
    return true;
}

bool LanternflyHost::skip(std::size_t count) {
    std::uint8_t buffer[64 * 1024];
    while (count > 0) {
        // A count of 150000 is read as 65536, 65536 and 18928 bytes, so memory use does not depend
        // on the length the sender claims.
        const std::size_t step = std::min(count, sizeof buffer);
        if (!readExactly(input_, buffer, step)) return false;
        count -= step;
    }
    return true;
}

void LanternflyHost::complete(lanternfly_request* request, const char* items, std::size_t length) {
    // Undoes the cast made in run(): the opaque handle the plug-in holds is a Request.
    auto* own = reinterpret_cast<Request*>(request);
    own->host->finish(own, items, length);
}

void LanternflyHost::finish(Request* request, const char* items, std::size_t length) {
    if (request->completed.exchange(true)) {
        // Never expected of the plug-in; the request already has its answer
        // and may be gone, so nothing of it is touched.
        warn("a request was completed twice; the second completion is ignored");
        return;
    }
    std::string body = "{\"id\":" + request->id + ",\"items\":";
    // The items are pasted in as they are, so they must already be valid JSON. `length` bounds
    // them; no terminating zero is needed.
    body += items ? std::string(items, length) : std::string("null");
    body += "}";
    // The limit applies to the whole body, id and wrapping included. Answering with null items
    // still lets the sender match and close its request.
    if (body.size() > maximumFrameBytes) {
        warn("a reply of " + std::to_string(body.size()) + " bytes is over the 1 MiB limit; answered without items");
        body = "{\"id\":" + request->id + ",\"items\":null}";
    }
    if (!writeFrame(body)) warn("the reply could not be written");
    delete request;
    {
        // Counted down after the reply is written, so run() cannot return while an answer is still
        // on its way out.
        std::lock_guard lock(flightMutex_);
        --inFlight_;
    }
    flightDone_.notify_all();
}

bool LanternflyHost::run() {
    if (plugin_.load(LANTERNFLY_INTERFACE_VERSION) != 0) {
        warn("the plug-in did not load");
        return false;
    }
    for (;;) {
        std::uint8_t header[4];
        // End of input is the normal way out of the loop; requests already begun are still waited
        // for below.
        if (!readExactly(input_, header, 4)) break;
        const std::uint32_t length = static_cast<std::uint32_t>(header[0]) |
                                     static_cast<std::uint32_t>(header[1]) << 8 |
                                     static_cast<std::uint32_t>(header[2]) << 16 |
                                     static_cast<std::uint32_t>(header[3]) << 24;
        // Checked before the body is allocated. The oversized body must still be consumed, or its
        // bytes would be taken for the next header.
        if (length > maximumFrameBytes) {
            warn("a request of " + std::to_string(length) + " bytes is over the 1 MiB limit; dropped");
            if (!skip(length)) break;
            continue;
        }
        std::string body(length, '\0');
        if (!readExactly(input_, reinterpret_cast<std::uint8_t*>(body.data()), length)) break;

        std::string reason;
        auto envelope = parseEnvelope(body, reason);
        // No reply is sent, since there is no usable id to address it to; the frame was read
        // whole, so the next one starts in the right place.
        if (!envelope) {
            warn("dropped " + reason);
            continue;
        }
        // Owned by the completion from here on: finish() deletes it.
        auto* request = new Request;
        request->host = this;
        request->id = std::move(envelope->id);
        {
            std::lock_guard lock(flightMutex_);
            // Must precede beginRequest(), which may complete the request before it returns;
            // counting afterwards would let the number drop below zero.
            ++inFlight_;
        }
        // `request` may already be deleted when this returns, so it must not be used again. The
        // items text lives only until the end of this iteration.
        plugin_.beginRequest(reinterpret_cast<lanternfly_request*>(request), envelope->items.data(),
                             envelope->items.size(), &LanternflyHost::complete);
    }
    std::unique_lock lock(flightMutex_);
    // Completions use this object, so it has to stay until the last one. A request the plug-in
    // never completes keeps run() waiting here.
    flightDone_.wait(lock, [this] { return inFlight_ == 0; });
    return true;
}

}  // namespace qm
