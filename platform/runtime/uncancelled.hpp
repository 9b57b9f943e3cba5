#pragma once

// A completion token for `co_await co_spawn(other executor, ...)` where the
// spawned work is not to be cut short by the caller's cancellation.
//
// Boost 1.81's co_spawn forwards a caller's cancellation to another executor
// by dispatching a raw pointer to a signal it owns; when the spawned work
// ends before that dispatch runs, the signal is gone and the emit reaches
// freed memory. With no slot bound, co_spawn installs no such forwarder.

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

inline auto uncancelledAwaitable() {
    return boost::asio::bind_cancellation_slot(boost::asio::cancellation_slot(), boost::asio::use_awaitable);
}

}  // namespace qm
