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

    // Seam: the connection panel (PimConnectionPanel with its footer) takes
    // this placeholder's place, with the same inputs.
    ConnectionPanelPlaceholder {
        id: panel
        anchors.fill: parent
        model: menu.app.model
        showsFooter: true
        onOpenApp: menu.openMainWindow()
    }
}
