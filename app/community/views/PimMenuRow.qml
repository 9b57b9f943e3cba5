import QtQuick
import QtQuick.Templates as T
import Quillmere

// A row of the profile sheet's menus: the icon on a sage square, the title
// with an optional second line, and a chevron, on a white card. The whole
// card is the button:
//
//     PimMenuRow {
//         title: "Устройства"; detail: "2 из 5 подключены"; symbol: "laptopcomputer.and.iphone"
//         onClicked: sheet.showPage("devices")
//     }
T.Button {
    id: row

    property string title
    // The second line; empty: none.
    property string detail
    // The symbol's name ("icon" is the button's own).
    property string symbol

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    padding: 16
    opacity: pressed ? 0.82 : 1.0
    Accessible.name: title

    contentItem: Row {
        spacing: 13

        Rectangle {
            anchors.verticalCenter: parent.verticalCenter
            width: 34
            height: 34
            radius: 10
            color: PimPalette.sage

            PimSymbol {
                anchors.centerIn: parent
                name: row.symbol
                color: PimPalette.pine
                size: 17
            }
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            width: row.availableWidth - 34 - 8 - chevron.width - 3 * 13
            spacing: 4

            Text {
                objectName: "menuRowTitle"
                width: parent.width
                text: row.title
                font.family: PimFonts.sansFamily
                font.pixelSize: 11
                font.weight: Font.DemiBold
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "menuRowDetail"
                visible: row.detail !== ""
                width: parent.width
                text: row.detail
                font.family: PimFonts.sansFamily
                font.pixelSize: 10
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
        Item {
            width: 8
            height: 1
        }
        PimSymbol {
            id: chevron

            anchors.verticalCenter: parent.verticalCenter
            name: "chevron.right"
            color: PimPalette.moss
            size: 10
        }
    }
    background: Rectangle {
        radius: 18
        color: "white"
    }
}
