#pragma once

// The byte-stream interface every carrier offers (TLS today; QUIC streams and
// the relay later), in two forms: callbacks for the queue-confined objects
// that own a stream, and Asio completion tokens (co_await) for coroutines.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/async_result.hpp>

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

    // The completion signatures of the token forms: the error (an Error) as
    // an exception, so that co_await throws it.
    using SendSignature = void(std::exception_ptr);
    // The bytes received and whether the peer ended the stream after them.
    using ReceiveSignature = void(std::exception_ptr, Bytes, bool);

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
    // The numeric address of the peer the stream's own network connection
    // reached, once connected; none before that, and for a stream run over
    // a carrier of another (a local socket).
    virtual std::optional<std::string> remoteAddress() const { return std::nullopt; }

    // send() and receive() for any completion token, e.g.
    //   co_await stream->asyncSend(bytes, asio::use_awaitable);
    //   auto [bytes, complete] = co_await stream->asyncReceive(1, 65536, asio::use_awaitable);
    // Called on the stream's queue like the rest. The completion runs on the
    // handler's own executor (the coroutine's). Cancelling the operation (a
    // time-out written as `||`, a cancelled task) cancels the whole stream: a
    // byte stream cannot drop half of a read or write and go on.
    template <class CompletionToken>
    auto asyncSend(Bytes bytes, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, SendSignature>(SendInitiation{this}, token,
                                                                          std::move(bytes));
    }
    template <class CompletionToken>
    auto asyncReceive(std::size_t minimum, std::size_t maximum, CompletionToken&& token) {
        return boost::asio::async_initiate<CompletionToken, ReceiveSignature>(ReceiveInitiation{this}, token,
                                                                             minimum, maximum);
    }

protected:
    // The type-erased operations behind the token forms. The defaults run
    // them over send() and receive(); a carrier may do better.
    virtual void sendErased(Bytes bytes, boost::asio::any_completion_handler<SendSignature> handler);
    virtual void receiveErased(std::size_t minimum, std::size_t maximum,
                               boost::asio::any_completion_handler<ReceiveSignature> handler);

private:
    struct SendInitiation {
        ByteStream* stream;
        template <class Handler>
        void operator()(Handler&& handler, Bytes bytes) const {
            stream->sendErased(std::move(bytes),
                               boost::asio::any_completion_handler<SendSignature>(std::forward<Handler>(handler)));
        }
    };
    struct ReceiveInitiation {
        ByteStream* stream;
        template <class Handler>
        void operator()(Handler&& handler, std::size_t minimum, std::size_t maximum) const {
            stream->receiveErased(
                minimum, maximum, boost::asio::any_completion_handler<ReceiveSignature>(std::forward<Handler>(handler)));
        }
    };
};

}  // namespace qm
