import QtQuick
import QtQuick.Window
import Quillmere

// The camera sheet for developers (the screenshot tool's "camera…" screens):
// a window of the main window's size with the sheet presented over a page,
// on the app's camera (the stand-in camera in the screenshot tool, scripted
// for the state shown).
Window {
    id: preview

    required property AppContext app

    width: 480
    height: 780
    color: PimPalette.cream
    visible: true

    Column {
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
            text: "Новая публикация"
            font: PimFonts.serifTitle
            color: PimPalette.pine
        }
    }

    PimSheetPresentation {
        presented: true
        sheet: Component {
            PimCameraSheet {
                app: preview.app
            }
        }
    }
}
