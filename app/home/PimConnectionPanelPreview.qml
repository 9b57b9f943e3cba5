import QtQuick
import QtQuick.Window
import Quillmere

// The connection panel for developers (the screenshot tool's "panel…"
// screens): `screen` "panel" is the tray's variant, 350 wide with its footer
// and as high as its content; "panel-sheet" is the home screen's sheet over
// a window of the main window's size.
Window {
    id: preview

    required property AppContext app
    property string screen: "panel"
    readonly property bool sheet: screen === "panel-sheet"

    width: sheet ? 480 : 350
    height: sheet ? 780 : Math.max(1, tray.implicitHeight)
    color: PimPalette.cream
    visible: true

    PimConnectionPanelView {
        id: tray

        anchors.fill: parent
        visible: !preview.sheet
        app: preview.app
        showsFooter: true
    }

    Column {
        visible: preview.sheet
        anchors.centerIn: parent
        spacing: 16

        PawMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 108
            height: 100
            color: PimPalette.pine
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Квиллмир"
            font: PimFonts.serifTitle
            color: PimPalette.pine
        }
    }

    PimSheetPresentation {
        presented: preview.sheet
        sheet: Component {
            PimConnectionPanelSheet {
                app: preview.app
            }
        }
    }
}
