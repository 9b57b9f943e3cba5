import QtQuick
import Quillmere

// Stands where the connection panel goes until it is built: the emblem, the
// status and "Открыть приложение". It takes the panel's inputs, so the panel
// replaces it without changing its host.
Rectangle {
    id: panel

    required property VPNModel model
    property bool showsFooter: false
    signal openApp()
    signal close()

    objectName: "connectionPanelPlaceholder"
    color: PimPalette.cream
    implicitWidth: 350
    implicitHeight: column.implicitHeight + 2 * column.anchors.margins

    Column {
        id: column

        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        anchors.margins: 20
        spacing: 14

        Row {
            spacing: 12

            PawMark {
                anchors.verticalCenter: parent.verticalCenter
                width: 35
                height: 32
                color: PimPalette.pine
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    text: "Квиллмир"
                    font: PimFonts.headline
                    color: PimPalette.pine
                }
                Text {
                    objectName: "panelStatus"
                    text: panel.model.status
                    font: PimFonts.body
                    color: PimPalette.moss
                }
            }
        }

        PimPrimaryButtonStyle {
            objectName: "panelOpenApp"
            width: parent.width
            visible: panel.showsFooter
            text: "Открыть приложение"
            onClicked: panel.openApp()
        }
    }
}
