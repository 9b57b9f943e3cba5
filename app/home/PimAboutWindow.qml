import QtQuick
import QtQuick.Window
import Quillmere

// "О Квиллмире": a small window of the app's own with the emblem, the name,
// and the version and build from the program's information keys. present()
// shows it in front of the other windows; its button hides it.
Window {
    id: about

    property string name
    property string version
    property string closeText

    function present() {
        about.show()
        about.raise()
        about.requestActivate()
    }

    objectName: "aboutWindow"
    title: name
    flags: Qt.Dialog
    width: 300
    height: column.implicitHeight + 56
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: PimPalette.cream

    Column {
        id: column

        x: 28
        y: 28
        width: parent.width - 56
        spacing: 12

        PawMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 70
            height: 65
            color: PimPalette.pine
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: about.name
            font.family: PimFonts.serifFamily
            font.pixelSize: 26
            color: PimPalette.pine
        }
        Text {
            objectName: "aboutVersion"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: about.version
            font: PimFonts.body
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Item {
            width: 1
            height: 4
        }
        PimPrimaryButtonStyle {
            objectName: "aboutClose"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 120
            text: about.closeText
            onClicked: about.hide()
        }
    }
}
