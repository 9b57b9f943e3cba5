import QtQuick
import Quillmere

// The notifications page's status line: a bell and one sentence on whether
// Quillmere may notify and its push registration went through, kept current
// while shown (PimPushStatusLine). The profile sheet's notifications page
// places it first.
Row {
    id: line

    required property AppContext app
    readonly property string status: reader.status

    objectName: "pushStatus"
    spacing: 6

    PimPushStatusLine {
        id: reader
        app: line.app
    }
    PimSymbol {
        anchors.verticalCenter: parent.verticalCenter
        name: "bell"
        color: PimPalette.pine
        size: 13
    }
    Text {
        objectName: "pushStatusText"
        width: line.width > 0 ? line.width - 19 : implicitWidth
        text: reader.status
        font: PimFonts.subheadline
        color: PimPalette.pine
        wrapMode: Text.Wrap
    }
}
