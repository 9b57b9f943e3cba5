// The app benchmarks' one application object, and turns of its event loop.
#pragma once

#include <exception>
#include <functional>
#include <memory>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QGuiApplication>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>

#include "app/core/qt_executor.hpp"

namespace qm::bench {

// Made on first use and kept for the program's life: Qt's timers and
// animations outlive an application object, so the app's benchmarks share
// one instead of each making its own. A GUI application on the offscreen
// platform with the software renderer, so views draw without a display.
inline QCoreApplication& application() {
    static QGuiApplication* app = [] {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_QUICK_BACKEND", "software");
        static int argc = 1;
        static char name[] = "quillmere_app_bench";
        static char* argv[] = {name, nullptr};
        return new QGuiApplication(argc, argv);
    }();
    return *app;
}

// Turns the event loop until `condition` holds; false after `milliseconds`.
inline bool turnUntil(const std::function<bool()>& condition, int milliseconds = 20000) {
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

// Runs `work` on the Qt thread until it ends; false when it did not in time.
inline bool runOnQt(QtExecutionContext& context, boost::asio::awaitable<void> work) {
    auto done = std::make_shared<bool>(false);
    boost::asio::co_spawn(context.get_executor(), std::move(work), [done](std::exception_ptr) { *done = true; });
    return turnUntil([&] { return *done; });
}

}  // namespace qm::bench
