#include "platform/net/byte_stream.hpp"

#include <memory>

#include "platform/runtime/pending_completion.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;

std::exception_ptr asException(const std::optional<Error>& error) {
    return error ? std::make_exception_ptr(*error) : nullptr;
}

// The waiter of one operation. Cancelling it cancels the whole stream (on the
// stream's queue, where the cancellation is emitted), which completes the
// operation with the cancellation error.
template <class Signature>
std::shared_ptr<PendingCompletion<Signature>> pending(ByteStream& stream,
                                                      asio::any_completion_handler<Signature> handler) {
    auto operation = std::make_shared<PendingCompletion<Signature>>(std::move(handler));
    operation->onCancel([&stream] { stream.cancel(); });
    return operation;
}

}  // namespace

void ByteStream::sendErased(Bytes bytes, asio::any_completion_handler<SendSignature> handler) {
    auto operation = pending(*this, std::move(handler));
    send(std::move(bytes), [operation](const std::optional<Error>& error) { operation->complete(asException(error)); });
}

void ByteStream::receiveErased(std::size_t minimum, std::size_t maximum,
                               asio::any_completion_handler<ReceiveSignature> handler) {
    auto operation = pending(*this, std::move(handler));
    receive(minimum, maximum,
            [operation](std::span<const std::uint8_t> bytes, bool complete, const std::optional<Error>& error) {
                operation->complete(asException(error), Bytes(bytes.begin(), bytes.end()), complete);
            });
}

}  // namespace qm
