#include "app/shell/view_engine.hpp"

#include <QFont>
#include <QGuiApplication>
#include <QQmlEngine>
#include <QSurfaceFormat>

#include "app/shell/symbol_image_provider.hpp"

namespace qm {

void setUpViewEngine(QQmlEngine& engine) {
    QFont font(QStringLiteral("Noto Sans"));
    font.setPixelSize(13);
    QGuiApplication::setFont(font);
    // Shapes (the paw, the capsules) are antialiased by multisampling when
    // drawn with OpenGL; windows made from now on take this format.
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSamples(4);
    QSurfaceFormat::setDefaultFormat(format);
    // The app's QML module lies in the resources, under the standard prefix.
    engine.addImportPath(QStringLiteral("qrc:/qt/qml"));
    engine.addImageProvider(QLatin1String(SymbolImageProvider::providerId), new SymbolImageProvider);
}

}  // namespace qm
