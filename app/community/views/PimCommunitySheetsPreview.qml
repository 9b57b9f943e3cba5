import QtQuick
import QtQuick.Window
import Quillmere

// The screenshot tool's window for the community's sheets: a window of the
// main window's size with the compose or the comments sheet over it. The
// tool fills the sheet's model with samples (showPreview); nothing is asked
// of the service.
Window {
    id: preview

    required property AppContext app
    // "compose", "compose-form", "comments" or "comments-error".
    property string screen: "compose"
    readonly property Item sheet: compose.sheetItem ? compose.sheetItem : comments.sheetItem

    width: 480
    height: 780
    color: PimPalette.cream
    visible: true
    title: "Квиллмир"

    PawMark {
        anchors.centerIn: parent
        width: 108
        height: 100
        color: PimPalette.pine
    }

    PimSheetPresentation {
        id: compose

        presented: preview.screen.startsWith("compose")
        sheet: Component { PimComposeSheet { app: preview.app } }
    }
    PimSheetPresentation {
        id: comments

        presented: preview.screen.startsWith("comments")
        sheet: Component { PimCommentsSheet { app: preview.app } }
    }
}
