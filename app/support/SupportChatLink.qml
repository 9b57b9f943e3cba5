import QtQuick
import QtQuick.Templates as T
import Quillmere

// The profile's help-page row that opens the support chat in a sheet of its
// own (apart from the app-wide one; the unread poll goes on meanwhile).
T.Button {
    id: link

    required property AppContext app
    property bool presented: false

    objectName: "supportChatLink"
    implicitWidth: label.implicitWidth + 32
    implicitHeight: label.implicitHeight + 32
    Accessible.name: "Чат с поддержкой"

    contentItem: Item {
        Row {
            id: label

            x: 16
            anchors.verticalCenter: parent.verticalCenter
            spacing: 8

            PimSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "bubble.left.and.bubble.right"
                color: PimPalette.pine
                size: 18
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: "Чат с поддержкой"
                font: PimFonts.body
                color: PimPalette.pine
            }
        }
    }
    background: Rectangle {
        radius: 16
        color: "white"
        opacity: link.pressed ? 0.8 : 1
    }
    onClicked: presented = true

    PimSheetPresentation {
        presented: link.presented
        onDismissed: link.presented = false
        sheet: Component {
            PimSupportChat { app: link.app }
        }
    }
}
