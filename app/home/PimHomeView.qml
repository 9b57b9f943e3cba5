import QtQuick
import Quillmere

// The home screen's place in the main window. For now a plain page with the
// emblem, the app's name and the model's status; the home screen replaces it.
Rectangle {
    id: home

    required property VPNModel model

    objectName: "homeScreen"
    color: PimPalette.cream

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
            text: "Квиллмир"
            font: PimFonts.serifTitle
            color: PimPalette.pine
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: home.model.status
            font: PimFonts.body
            color: PimPalette.moss
        }
    }
}
