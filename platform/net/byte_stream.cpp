#include "platform/net/byte_stream.hpp"

#include <memory>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/dispatch.hpp>

namespace qm {
namespace {

namespace asio = boost::asio;

std::exception_ptr asException(const std::optional<Error>& error) {
    return error ? std::make_exception_ptr(*error) : nullptr;
}

// The handler of one operation, shared by the stream's callback and the
// cancellation slot; whichever runs first takes it (both run on the stream's
// queue, so there is no race).
template <class Signature>
struct Pending {
    asio::any_completion_handler<Signature> handler;
    asio::cancellation_slot slot;

    explicit Pending(asio::any_completion_handler<Signature> h)
        : handler(std::move(h)), slot(asio::get_associated_cancellation_slot(handler)) {}

    template <class... Args>
    void complete(Args&&... args) {
        if (!handler) return;
        if (slot.is_connected()) slot.clear();
        // On the handler's own executor: a coroutine resumes where it runs.
        auto executor = asio::get_associated_executor(handler);
        asio::dispatch(executor, [handler = std::move(handler), ... args = std::forward<Args>(args)]() mutable {
            std::move(handler)(std::move(args)...);
        });
    }
};

template <class Signature>
std::shared_ptr<Pending<Signature>> pending(ByteStream& stream, asio::any_completion_handler<Signature> handler) {
    auto operation = std::make_shared<Pending<Signature>>(std::move(handler));
    if (operation->slot.is_connected()) {
        operation->slot.assign([&stream](asio::cancellation_type) { stream.cancel(); });
    }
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
