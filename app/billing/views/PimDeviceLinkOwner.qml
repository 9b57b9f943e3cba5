import QtQuick
import Quillmere

// The signed-in side of a device link: on a computer only where to approve
// the new device (the phone scans its QR code).
PimSheet {
    id: sheet

    // Only its texts: without the app it starts nothing.
    readonly property var texts: words.texts

    title: texts.title
    desktopWidth: 480

    PimDeviceLinkPresenter {
        id: words
    }

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 8
        bottomPadding: 24
        spacing: 18

        Text {
            objectName: "deviceLinkOwnerText"
            width: parent.width
            text: sheet.texts.owner
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
    }
}
