#pragma once

// One D-Bus call awaited from a coroutine on the Qt executor.

#include <QDBusConnection>
#include <QDBusMessage>

#include <boost/asio/awaitable.hpp>

namespace qm {

// Sends `message` on `connection` and resumes with the reply (an error reply
// included) once it arrives or the bus gives up on it. Call on the Qt thread.
boost::asio::awaitable<QDBusMessage> awaitDBusCall(QDBusConnection connection, QDBusMessage message,
                                                   int timeoutMilliseconds = -1);

}  // namespace qm
