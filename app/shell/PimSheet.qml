import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The chrome the app's modal sheets wear: a fixed title row with the title
// at the leading edge and a round close button at the trailing edge, and
// under it the sheet's own content in a vertical scroll view, on cream with
// pine text, at a fixed width and 700 high. A sheet view returns it as its
// root and puts its content inside (the content pads itself and takes the
// body's width):
//
//     PimSheet {
//         title: controller.sent ? "Жалоба отправлена" : "Что случилось?"
//         Column { x: 24; width: parent.width - 48; ... }
//     }
//
// Shown through a PimSheetPresentation, the close button closes the sheet
// whatever the content is doing, and the presenter's flag goes down with it.
// Short content leaves the rest of the frame cream; tall content scrolls
// under the title row, which stays in place.
Rectangle {
    id: chrome

    property string title
    property real desktopWidth: 480
    // The body's content: items stacked from the top, each as wide as it says
    // (parent.width: the body's width).
    default property alias content: body.data
    // The body's scrolling area, for screens that scroll it themselves.
    readonly property Flickable flickable: scroll.contentItem

    objectName: "sheet"
    implicitWidth: desktopWidth
    implicitHeight: 700
    color: PimPalette.cream

    Item {
        id: titleRow

        objectName: "sheetTitleRow"
        width: parent.width
        height: Math.max(titleText.implicitHeight, closeButton.height) + 48

        Text {
            id: titleText

            objectName: "sheetTitle"
            x: 24
            anchors.verticalCenter: parent.verticalCenter
            width: closeButton.x - x - 12
            text: chrome.title
            textFormat: Text.PlainText
            font.family: PimFonts.serifFamily
            font.pixelSize: 27
            color: PimPalette.pine
            elide: Text.ElideRight
        }

        T.Button {
            id: closeButton

            objectName: "sheetClose"
            x: parent.width - width - 24
            anchors.verticalCenter: parent.verticalCenter
            width: 34
            height: 34
            contentItem: Item {
                PimSymbol {
                    anchors.centerIn: parent
                    name: "xmark"
                    color: PimPalette.pine
                    size: 14
                }
            }
            background: Rectangle {
                radius: width / 2
                color: PimPalette.sage
                opacity: closeButton.pressed ? 0.82 : 1.0
            }
            onClicked: PimSheetEnvironment.dismiss()
            Accessible.name: "Закрыть"
        }
    }

    ScrollView {
        id: scroll

        objectName: "sheetBody"
        anchors.top: titleRow.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: availableWidth
        contentHeight: body.implicitHeight
        ScrollBar.vertical.policy: ScrollBar.AsNeeded
        ScrollBar.horizontal.policy: ScrollBar.AlwaysOff

        Column {
            id: body

            width: scroll.availableWidth
        }
    }
}
