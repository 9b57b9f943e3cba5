#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "platform/core/bytes.hpp"
#include "platform/core/error.hpp"
#include "platform/net/trust_verifier.hpp"

namespace qm {

// A reliable, ordered byte stream to a peer (a TLS connection, a QUIC stream),
// owned by one serial queue: every operation is called on that queue and
// every handler and completion runs on it.
class ByteStream {
public:
    enum class State {
        setup,      // created, not started
        preparing,  // connecting and handshaking
        ready,      // bytes flow
        waiting,    // no path to the peer now (the error says why)
        failed,     // ended by an error
        cancelled,  // ended by cancel()
    };
    using StateHandler = std::function<void(State state, const std::optional<Error>& error)>;
    // Called with false when the network path under the stream went away.
    using ViabilityHandler = std::function<void(bool viable)>;
    using SendCompletion = std::function<void(const std::optional<Error>& error)>;
    // `bytes` is valid only during the call; `complete` means the peer ended
    // the stream (after these bytes).
    using ReceiveCompletion =
        std::function<void(std::span<const std::uint8_t> bytes, bool complete, const std::optional<Error>& error)>;

    virtual ~ByteStream() = default;

    // Set before start().
    virtual void setStateHandler(StateHandler handler) = 0;
    virtual void setViabilityHandler(ViabilityHandler handler) = 0;
    virtual void start() = 0;
    // Sends bytes; completions run in the order of the sends, each exactly
    // once (with a cancellation error when the stream was cancelled first).
    virtual void send(Bytes bytes, SendCompletion completion) = 0;
    // Reads at least `minimum` and at most `maximum` bytes (fewer when the
    // stream ends). One receive at a time.
    virtual void receive(std::size_t minimum, std::size_t maximum, ReceiveCompletion completion) = 0;
    // Ends the stream at once; pending operations complete with a
    // cancellation error. Further calls do nothing.
    virtual void cancel() = 0;
    // The decision of the server-certificate check of the stream's handshake,
    // once it ran; none for streams without one.
    virtual std::optional<TrustDecision> trustDecision() const { return std::nullopt; }
};

}  // namespace qm
