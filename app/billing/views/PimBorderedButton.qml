import QtQuick
import QtQuick.Templates as T
import Quillmere

// A secondary action: pine text (with an optional symbol) in a thin pine
// outline, as wide as its label; a destructive one is tinted red (`tint`).
T.Button {
    id: button

    property string symbol
    property color tint: PimPalette.pine

    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: implicitContentHeight + topPadding + bottomPadding
    leftPadding: 14
    rightPadding: 14
    topPadding: 7
    bottomPadding: 7
    font: PimFonts.bodySemibold
    opacity: !enabled ? 0.45 : pressed ? 0.7 : 1.0
    contentItem: Row {
        spacing: 6
        PimSymbol {
            visible: button.symbol.length > 0
            name: button.symbol.length > 0 ? button.symbol : "circle"
            color: button.tint
            size: 14
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            text: button.text
            font: button.font
            color: button.tint
            anchors.verticalCenter: parent.verticalCenter
        }
    }
    background: Rectangle {
        radius: 7
        color: button.hovered ? Qt.rgba(0, 0, 0, 0.04) : "transparent"
        border.width: 1
        border.color: button.tint
    }
    Accessible.name: text
}
