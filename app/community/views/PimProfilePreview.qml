import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the profile sheet for developers (the screenshot tool's
// "profile…" screens): the sheet at its own size over the app's models as
// the tool filled them, without loads or a presenter. `screen` names the
// sample: "home", "guest", "feed", "notifications" or "sign-out".
Window {
    id: root

    required property AppContext app
    property string screen

    width: 480
    height: 700
    color: PimPalette.cream
    visible: true

    Loader {
        anchors.fill: parent
        active: root.screen.length > 0
        sourceComponent: PimProfileSheetView {
            objectName: "profileSheet"
            app: root.app
            loads: false
            Component.onCompleted: sheet.preview(root.screen)
        }
    }
}
