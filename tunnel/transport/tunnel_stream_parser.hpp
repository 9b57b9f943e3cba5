#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "tunnel/transport/tunnel_policy_update.hpp"
#include "tunnel/transport/tunnel_welcome.hpp"

namespace qm {

// Reads the tunnel stream the node sends: the answer to the upgrade request
// (TLS only), then length-prefixed frames: the welcome first, then control
// messages and IP packets. Bytes are appended as they arrive; next() hands
// out one item at a time, so the owner can stop between items. Consumed
// bytes are dropped by moving a read offset; the unparsed rest is moved to
// the front only when new bytes arrive, so parsing stays linear in the
// stream's length.
class TunnelStreamParser {
public:
    // The longest upgrade answer header that is waited for.
    static constexpr std::size_t maxAnswerHeader = 8192;

    enum class Phase {
        answer,   // before the upgrade answer (TLS)
        welcome,  // the next frame must be the welcome
        frames,   // control messages and packets
    };

    struct Options {
        // Whether policy updates and catalogs are wanted (the owner's
        // callbacks are set); unwanted ones are skipped without decoding.
        bool wantsPolicy = false;
        bool wantsCatalog = false;
        // Wall-clock time for the welcome's deadline check.
        Date now;
    };

    // What next() found.
    struct NeedMore {};
    struct Welcome {
        TunnelWelcome welcome;
    };
    struct Packet {
        // Valid until the next call of append() or reset(): next() only
        // moves past consumed bytes, so the packets of one delivery can be
        // gathered and handed on together.
        std::span<const std::uint8_t> bytes;
    };
    struct Pong {
        std::optional<std::string> nonce;
    };
    struct Catalog {
        // The signed catalog, encoded again as JSON.
        Bytes json;
    };
    struct Policy {
        TunnelPolicyUpdate update;
    };
    struct Failure {
        Error error;
    };
    using Item = std::variant<NeedMore, Welcome, Packet, Pong, Catalog, Policy, Failure>;

    explicit TunnelStreamParser(Phase phase = Phase::answer) : phase_(phase) {}

    void append(std::span<const std::uint8_t> bytes);
    // The next item. After a Failure the parser stays where it was; the owner
    // ends the stream.
    Item next(const Options& options);
    // Once the welcome is read: moves past the IP packets that come next, up
    // to the first frame that is anything else (left for next()) or is not
    // whole yet, adding their bytes to `packets` (valid as Packet's are).
    // The same packets next() would hand out one call at a time, for a busy
    // stream's every packet.
    void takePackets(std::vector<std::span<const std::uint8_t>>& packets);

    // Empties the buffer and starts over in `phase` (a new stream).
    void reset(Phase phase);

    Phase phase() const noexcept { return phase_; }
    bool receivedHTTP() const noexcept { return phase_ != Phase::answer; }
    bool receivedWelcome() const noexcept { return phase_ == Phase::frames; }
    std::size_t buffered() const noexcept { return buffer_.size() - offset_; }

private:
    Item readAnswer();
    Item readControl(std::span<const std::uint8_t> payload, const Options& options);

    Phase phase_;
    Bytes buffer_;
    std::size_t offset_ = 0;
    // Where the search for the end of the answer header resumes.
    std::size_t answerScan_ = 0;
};

}  // namespace qm
