import QtQuick
import QtQuick.Window
import Quillmere

// What the tray's popup holds: the connection panel with its footer, 350
// wide; whatever the panel cannot do itself it hands to the main window.
Item {
    id: menu

    required property AppContext app

    implicitWidth: 350
    implicitHeight: panel.implicitHeight

    // Brings the main window forward and the app to the front; the popup
    // goes, as it would on losing the focus.
    function openMainWindow() {
        if (menu.Window.window) menu.Window.window.hide()
        menu.app.shell.showMainWindow()
    }

    PimConnectionPanelView {
        id: panel
        anchors.fill: parent
        app: menu.app
        showsFooter: true
        onOpenApp: menu.openMainWindow()
    }
}
