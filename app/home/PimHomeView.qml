import QtQuick
import Quillmere

// The home screen's place in the main window. For now a plain page with the
// emblem, the app's name, the model's status and "Выбрать режим", which
// presents the connection panel as the home screen's sheet; the home screen
// replaces it.
Rectangle {
    id: home

    required property VPNModel model
    // The app's objects; without them the connection panel is not offered.
    property AppContext app: null
    property bool showVPNChoices: false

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
        PimPrimaryButtonStyle {
            objectName: "homeConnectionChoices"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: home.app !== null
            text: "Выбрать режим"
            onClicked: home.showVPNChoices = true
        }
    }

    PimSheetPresentation {
        presented: home.showVPNChoices
        onDismissed: home.showVPNChoices = false
        sheet: Component {
            PimConnectionPanelSheet {
                app: home.app
            }
        }
    }
}
