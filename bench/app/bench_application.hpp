// The app benchmarks' one application object.
#pragma once

#include <QCoreApplication>
#include <QGuiApplication>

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

}  // namespace qm::bench
