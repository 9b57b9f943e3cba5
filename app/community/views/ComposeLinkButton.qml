import QtQuick
import QtQuick.Templates as T
import Quillmere

// A plain button of the compose sheet: its text in semibold pine, with a
// symbol before it when one is named.
T.Button {
    id: button

    property string symbol: ""

    padding: 4
    font: PimFonts.bodySemibold
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    contentItem: Row {
        spacing: 6
        PimSymbol {
            visible: button.symbol !== ""
            anchors.verticalCenter: parent.verticalCenter
            name: button.symbol !== "" ? button.symbol : "photo"
            color: button.pressed ? PimPalette.moss : PimPalette.pine
            size: 13
        }
        Text {
            text: button.text
            font: button.font
            color: button.pressed ? PimPalette.moss : PimPalette.pine
        }
    }
    background: null
    Accessible.name: text
}
