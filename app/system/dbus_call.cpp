#include "app/system/dbus_call.hpp"

#include <memory>

#include <QDBusPendingCall>
#include <QDBusPendingCallWatcher>
#include <QObject>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace qm {

boost::asio::awaitable<QDBusMessage> awaitDBusCall(QDBusConnection connection, QDBusMessage message,
                                                   int timeoutMilliseconds) {
    // A named local: GCC 12 destroys a lambda temporary inside co_await twice.
    auto initiation = [connection, message, timeoutMilliseconds](auto handler) mutable {
        using Handler = decltype(handler);
        auto shared = std::make_shared<Handler>(std::move(handler));
        auto* watcher = new QDBusPendingCallWatcher(connection.asyncCall(message, timeoutMilliseconds));
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, [shared](QDBusPendingCallWatcher* finished) {
            QDBusMessage reply = finished->reply();
            finished->deleteLater();
            auto executor = boost::asio::get_associated_executor(*shared);
            boost::asio::post(executor, [shared, reply = std::move(reply)]() mutable { (*shared)(std::move(reply)); });
        });
    };
    co_return co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>, void(QDBusMessage)>(
        std::move(initiation), boost::asio::use_awaitable);
}

}  // namespace qm
