import QtQuick
import QtQuick.Templates as T
import Quillmere

// One row of a server list, the automatic choice or a node: the selection
// mark, the title and the subtitle (red while the node cannot be reached);
// the whole row takes the presses. `row` is one of PimConnectionDetails.rows.
T.Button {
    id: choice

    required property var row

    implicitWidth: 200
    implicitHeight: label.implicitHeight + 8
    padding: 0
    enabled: row.enabled
    opacity: pressed ? 0.6 : 1.0
    text: row.title
    background: Rectangle { color: "transparent" }
    contentItem: Item {
        id: label

        implicitHeight: Math.max(lines.implicitHeight, 22)

        PimSymbol {
            id: mark
            anchors.verticalCenter: parent.verticalCenter
            name: choice.row.selected ? "checkmark.circle.fill" : "circle"
            color: choice.row.selected ? PimPalette.coral : PimPalette.moss
            size: 20
        }
        Column {
            id: lines
            anchors.verticalCenter: parent.verticalCenter
            x: mark.width + 12
            width: parent.width - x
            spacing: 2

            Text {
                width: parent.width
                text: choice.row.title
                font: PimFonts.subheadlineBold
                color: PimPalette.pine
                elide: Text.ElideRight
            }
            Text {
                objectName: "choiceSubtitle"
                width: parent.width
                text: choice.row.subtitle
                font.family: PimFonts.sansFamily
                font.pixelSize: 10
                color: choice.row.available ? PimPalette.moss
                                            : Qt.rgba(PimPalette.systemRed.r, PimPalette.systemRed.g, PimPalette.systemRed.b, 0.8)
                elide: Text.ElideRight
            }
        }
    }
    Accessible.name: row.title
    Accessible.description: row.subtitle
    Accessible.checkable: true
    Accessible.checked: row.selected
}
