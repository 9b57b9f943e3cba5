import QtQuick
import QtQuick.Templates as T
import QtQuick.Window
import Quillmere

// The update engine's window ("Обновление Квиллмира"): the paw, the phase's
// headline and message, the notes of an available version, the download's
// bar, and up to two buttons. Shown while the presenter has a phase; its
// closing is the second button's choice.
Window {
    id: updates

    required property UpdateWindow presenter

    objectName: "updateWindow"
    title: presenter.windowTitle
    flags: Qt.Dialog
    visible: presenter.shown
    width: 380
    height: Math.min(column.implicitHeight + 56, 560)
    minimumWidth: width
    maximumWidth: width
    minimumHeight: height
    maximumHeight: height
    color: PimPalette.cream

    onVisibleChanged: if (visible) { raise(); requestActivate() }
    onClosing: (close) => {
        close.accepted = false
        updates.presenter.close()
    }

    Shortcut {
        sequence: "Escape"
        onActivated: updates.presenter.close()
    }

    Column {
        id: column

        x: 28
        y: 28
        width: parent.width - 56
        spacing: 12

        PawMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 52
            height: 48
            color: PimPalette.pine
        }
        Text {
            objectName: "updateHeadline"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: updates.presenter.headline
            font.family: PimFonts.serifFamily
            font.pixelSize: 22
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "updateMessage"
            visible: text !== ""
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: updates.presenter.message
            font: PimFonts.body
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        // The notes of an available version.
        Rectangle {
            visible: updates.presenter.notes !== ""
            width: parent.width
            height: Math.min(notesColumn.implicitHeight + 24, 220)
            radius: 12
            color: Qt.rgba(1, 1, 1, 0.7)
            clip: true

            Flickable {
                anchors.fill: parent
                anchors.margins: 12
                contentHeight: notesColumn.implicitHeight
                boundsBehavior: Flickable.StopAtBounds

                Column {
                    id: notesColumn

                    width: parent.width
                    spacing: 6

                    Text {
                        text: updates.presenter.notesTitle
                        font: PimFonts.headline
                        color: PimPalette.pine
                    }
                    Text {
                        objectName: "updateNotes"
                        width: parent.width
                        text: updates.presenter.notes
                        font: PimFonts.body
                        color: PimPalette.pine
                        wrapMode: Text.Wrap
                        textFormat: Text.PlainText
                    }
                }
            }
        }
        // The download's bar and its megabytes; a busy step without a share
        // shows the bar's track only.
        Column {
            visible: updates.presenter.busy
            width: parent.width
            spacing: 6

            Rectangle {
                objectName: "updateProgress"
                width: parent.width
                height: 6
                radius: 3
                color: PimPalette.sage

                Rectangle {
                    width: updates.presenter.progress < 0 ? 0 : parent.width * updates.presenter.progress
                    height: parent.height
                    radius: parent.radius
                    color: PimPalette.pine
                }
            }
            Text {
                objectName: "updateProgressText"
                visible: text !== ""
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: updates.presenter.progressText
                font: PimFonts.subheadline
                color: PimPalette.moss
            }
        }
        Item {
            width: 1
            height: 4
        }
        Row {
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 12

            T.Button {
                id: secondButton

                objectName: "updateSecondary"
                visible: updates.presenter.secondaryButton !== ""
                text: updates.presenter.secondaryButton
                font: PimFonts.bodySemibold
                implicitWidth: Math.max(120, contentItem.implicitWidth + 40)
                implicitHeight: 44
                opacity: pressed ? 0.82 : 1.0
                contentItem: Text {
                    text: secondButton.text
                    font: secondButton.font
                    color: PimPalette.pine
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                }
                background: PimCapsule {
                    color: PimPalette.sage
                }
                onClicked: updates.presenter.secondary()
                Accessible.name: text
            }
            PimPrimaryButtonStyle {
                objectName: "updatePrimary"
                visible: updates.presenter.primaryButton !== ""
                width: Math.max(120, implicitWidth)
                text: updates.presenter.primaryButton
                onClicked: updates.presenter.primary()
            }
        }
    }
}
