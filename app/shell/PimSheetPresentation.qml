import QtQuick
import QtQuick.Templates as T
import Quillmere

// One modal sheet of the window, bound to its presenter's flag. A screen
// places it anywhere among its items:
//
//     PimSheetPresentation {
//         presented: controller.composing
//         onDismissed: controller.composing = false   // every ending
//         sheet: Component { PimComposeSheet { ... } }
//     }
//
// While `presented` is true the sheet is made from `sheet` (afresh for each
// opening) and shown centred over the window at the size it asks for (at
// most the window's), above whatever was opened before it (sheets stack);
// the window under it is dimmed and takes no input. Escape closes it unless
// `interactiveDismissDisabled` is set here or by its content
// (PimSheetEnvironment); clicks outside never do. Its content closes it with
// PimSheetEnvironment.dismiss(); the presenter by lowering `presented`.
// `dismissed` follows every ending; the content is destroyed then.
Item {
    id: presentation

    property bool presented: false
    property Component sheet
    // Set by the presenter: Escape does not close the sheet.
    property bool interactiveDismissDisabled: false
    // Set by the sheet's content through PimSheetEnvironment; cleared on close.
    property bool contentDismissDisabled: false
    readonly property Item sheetItem: loader.item
    readonly property bool shown: popup.visible

    signal dismissed()

    function dismiss() {
        popup.close()
    }

    visible: false
    width: 0
    height: 0

    onPresentedChanged: presented ? popup.open() : popup.close()
    Component.onCompleted: if (presented) popup.open()

    T.Popup {
        id: popup

        parent: T.Overlay.overlay
        modal: true
        focus: true
        closePolicy: presentation.interactiveDismissDisabled || presentation.contentDismissDisabled
                     ? T.Popup.NoAutoClose : T.Popup.CloseOnEscape
        padding: 0
        width: parent ? Math.min(loader.implicitWidth, parent.width) : 0
        height: parent ? Math.min(loader.implicitHeight, parent.height) : 0
        x: parent ? Math.round((parent.width - width) / 2) : 0
        y: parent ? Math.round((parent.height - height) / 2) : 0

        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.28) }

        background: Rectangle {
            color: PimPalette.cream
            border.color: Qt.rgba(0, 0, 0, 0.12)
        }

        contentItem: Loader {
            id: loader

            // PimSheetEnvironment finds the presentation by this mark.
            property Item pimSheetPresentation: presentation

            active: false
            sourceComponent: presentation.sheet
        }

        onAboutToShow: loader.active = true
        onClosed: {
            loader.active = false
            presentation.contentDismissDisabled = false
            presentation.dismissed()
        }
    }
}
