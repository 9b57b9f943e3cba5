import QtQuick
import QtQuick.Window
import Quillmere

// The tray's popup: a frameless window 350 wide, as high as its content up
// to 720, holding the connection panel. The tray places, shows and hides it.
Window {
    id: popup

    required property AppContext app

    objectName: "trayPopup"
    title: "Квиллмир"
    flags: Qt.Tool | Qt.FramelessWindowHint | Qt.WindowStaysOnTopHint
    width: 350
    height: Math.max(1, Math.min(menu.implicitHeight, 720))
    color: PimPalette.cream

    MacConnectionMenu {
        id: menu
        anchors.fill: parent
        app: popup.app
    }

    // A hairline edge: the frameless popup stands apart from what lies behind.
    Rectangle {
        anchors.fill: parent
        color: "transparent"
        border.color: Qt.rgba(0, 0, 0, 0.14)
    }
}
