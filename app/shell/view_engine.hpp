// What every QML engine of the app needs before it loads a view.
#pragma once

class QQmlEngine;

namespace qm {

// Sets the app's default font (Noto Sans at the body size) and multisampled
// windows, and adds the app's image providers (the symbols) to `engine`. The app, the screenshot tool and
// the view tests all prepare their engines here, so a view looks the same in
// each. Call it after the QGuiApplication exists.
void setUpViewEngine(QQmlEngine& engine);

}  // namespace qm
