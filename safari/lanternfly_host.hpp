#pragma once

// lanternfly-host: the long-lived host of the browser handler's plug-in. It
// reads requests from standard input as frames (4-byte little-endian length,
// then UTF-8 JSON {"id": string or number, "items": [input items]}), begins
// each one in the plug-in and writes each completion as a frame
// {"id", "items": [output items] | null}, in the order the requests finish.
// Frames are at most 1 MiB both ways; a malformed or oversize request, or one
// without an id, is dropped with a line on standard error and the host goes
// on; the envelope is read with json::parse (nesting deeper than
// json::maximumDepth is refused before the envelope is used). At end of input
// it waits for the requests in flight, then exits. It links nothing of the
// plug-in's code (only the C interface of lanternfly.h) and of the core only
// the JSON reader.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "safari/lanternfly.h"

namespace qm {

class LanternflyHost {
public:
    static constexpr std::size_t maximumFrameBytes = 1024 * 1024;

    struct Plugin {
        decltype(&lanternfly_load) load = nullptr;
        decltype(&lanternfly_begin_request) beginRequest = nullptr;
    };

    LanternflyHost(Plugin plugin, int input, int output);

    // Serves until end of input and every request in flight has completed.
    // Returns false when the plug-in refused to load.
    bool run();

    // The envelope's id (its JSON text) and items (JSON text, "null" when
    // absent); none with the reason for a frame that is dropped.
    struct Envelope {
        std::string id;
        std::string items;
    };
    static std::optional<Envelope> parseEnvelope(const std::string& body, std::string& reason);

private:
    struct Request;
    static void complete(lanternfly_request* request, const char* items, std::size_t length);
    void finish(Request* request, const char* items, std::size_t length);
    bool writeFrame(const std::string& body);
    bool skip(std::size_t count);

    Plugin plugin_;
    int input_;
    int output_;
    std::mutex writeMutex_;
    std::mutex flightMutex_;
    std::condition_variable flightDone_;
    std::size_t inFlight_ = 0;
};

}  // namespace qm
