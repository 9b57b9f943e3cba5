import QtQuick
import QtQuick.Window
import QtQuick.Templates as T
import Quillmere

// The app's one alert and confirmation component. A screen places it
// anywhere among its items and binds `presented` to its flag:
//
//     PimAlert {
//         presented: controller.confirmDelete
//         confirmation: true                       // "Отмена" is added
//         title: "Удалить аватарку?"
//         PimAlertButton {
//             text: "Удалить"; role: PimAlertButton.Destructive
//             onTriggered: controller.deleteAvatar()
//         }
//         onDismissed: controller.confirmDelete = false   // every ending
//     }
//
// The alert is drawn centred over the window, above every sheet, on a dimmed
// window that takes no input meanwhile. Return takes the default button (the
// first ordinary one), Escape the cancel button; with no cancel button the
// alert must be answered. The chosen button's `triggered` runs, then the
// alert closes and `dismissed` follows. Shown while the window is hidden or
// minimised, it shows the window again and raises it. C++ code asks through
// PimAlertPresenter (pim_alert.hpp) instead.
Item {
    id: alert

    property bool presented: false
    property string title
    property string message
    property bool confirmation: false
    default property alias buttons: rules.buttons
    readonly property bool shown: popup.visible

    // Any ending: a button, Escape, or `presented` going false.
    signal dismissed()

    // Answers as if shown button `index` (PimAlertRules.shown) were clicked.
    function answer(index) {
        if (!popup.visible || index < 0 || index >= rules.shown.length) return
        rules.trigger(index)
        popup.close()
    }

    visible: false
    width: 0
    height: 0

    PimAlertRules {
        id: rules
        confirmation: alert.confirmation
    }

    onPresentedChanged: presented ? popup.open() : popup.close()
    Component.onCompleted: if (presented) popup.open()

    T.Popup {
        id: popup

        parent: T.Overlay.overlay
        // Above the sheets of the window, whenever either opened.
        z: 1000
        modal: true
        focus: true
        // Escape and outside clicks are answered below, by the buttons' roles.
        closePolicy: T.Popup.NoAutoClose
        x: Math.round((parent.width - width) / 2)
        y: Math.round((parent.height - height) / 2)
        width: Math.min(300, parent.width - 32)
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 20

        T.Overlay.modal: Rectangle { color: Qt.rgba(0, 0, 0, 0.28) }

        background: Rectangle {
            radius: 14
            color: "white"
            border.color: Qt.rgba(0, 0, 0, 0.08)
        }

        contentItem: Column {
            objectName: "alert"
            spacing: 14
            focus: true

            Keys.onEscapePressed: alert.answer(rules.cancelIndex)
            Keys.onReturnPressed: alert.answer(rules.defaultIndex)
            Keys.onEnterPressed: alert.answer(rules.defaultIndex)

            PawMark {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 34
                height: 32
                color: PimPalette.pine
            }
            Column {
                width: parent.width
                spacing: 6

                Text {
                    objectName: "alertTitle"
                    width: parent.width
                    text: alert.title
                    font: PimFonts.headline
                    color: PimPalette.pine
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
                Text {
                    objectName: "alertMessage"
                    width: parent.width
                    visible: alert.message.length > 0
                    text: alert.message
                    font: PimFonts.subheadline
                    color: PimPalette.moss
                    horizontalAlignment: Text.AlignHCenter
                    wrapMode: Text.Wrap
                }
            }
            Column {
                width: parent.width
                spacing: 8

                Repeater {
                    model: rules.shown

                    T.Button {
                        id: button

                        required property var modelData
                        required property int index
                        readonly property bool destructive: modelData.role === PimAlertButton.Destructive

                        objectName: "alertButton" + index
                        width: parent.width
                        text: modelData.text
                        padding: 9
                        implicitHeight: Math.max(34, implicitContentHeight + topPadding + bottomPadding)
                        opacity: pressed ? 0.82 : 1.0
                        contentItem: Text {
                            text: button.text
                            font: button.modelData.isDefault ? PimFonts.bodySemibold : PimFonts.body
                            color: button.modelData.isDefault ? "white"
                                 : button.destructive ? PimPalette.systemRed : PimPalette.pine
                            horizontalAlignment: Text.AlignHCenter
                            verticalAlignment: Text.AlignVCenter
                            wrapMode: Text.Wrap
                        }
                        background: PimCapsule {
                            color: button.modelData.isDefault ? PimPalette.pine : PimPalette.sage
                        }
                        onClicked: alert.answer(index)
                        Accessible.name: text
                    }
                }
            }
        }

        onOpened: {
            // An alert needs the user: a hidden or minimised window comes back.
            const window = alert.Window.window
            if (!window) return
            if (window.visibility === Window.Minimized) {
                window.showNormal()
            } else if (!window.visible) {
                window.show()
            } else {
                return
            }
            window.raise()
            window.requestActivate()
        }
        onClosed: alert.dismissed()
    }
}
