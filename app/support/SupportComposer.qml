import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The bottom bar of the support chat: the error row with "Повторить", the
// preview of the attachment, and the input row (the attachment menu, the
// text field growing from one to five lines, the send button). Only the
// button sends: the field has no submit key.
Rectangle {
    id: bar

    required property PimSupportChatModel chat

    implicitHeight: rows.implicitHeight + 24
    // The conversation card's rounded bottom corners.
    radius: 22
    color: "white"

    Rectangle {
        width: parent.width
        height: parent.height / 2
        color: "white"
    }

    Rectangle {
        width: parent.width
        height: 1
        color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.7)
    }

    Column {
        id: rows

        x: 12
        y: 12
        width: parent.width - 24
        spacing: 10

        // The error row.
        Rectangle {
            objectName: "supportErrorRow"
            visible: bar.chat.hasError
            width: parent.width
            height: Math.max(errorText.implicitHeight, retryButton.implicitHeight) + 20
            radius: 12
            color: Qt.rgba(PimPalette.coral.r, PimPalette.coral.g, PimPalette.coral.b, 0.12)

            TextEdit {
                id: errorText

                objectName: "supportError"
                x: 10
                y: 10
                width: retryButton.x - 6 - x
                text: bar.chat.error
                textFormat: TextEdit.PlainText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font: PimFonts.footnote
                color: PimPalette.moss
            }
            T.Button {
                id: retryButton

                objectName: "supportRetry"
                x: parent.width - width - 10
                y: 10
                implicitWidth: retryText.implicitWidth
                implicitHeight: retryText.implicitHeight
                contentItem: Text {
                    id: retryText
                    text: "Повторить"
                    font: PimFonts.footnote
                    color: PimPalette.pine
                    opacity: retryButton.pressed ? 0.6 : 1
                }
                background: null
                onClicked: bar.chat.startRetry()
            }
        }

        // The attachment, while its bytes decode as an image.
        Rectangle {
            objectName: "supportAttachment"
            visible: bar.chat.hasAttachment && bar.chat.attachmentPreview.width > 0
            width: parent.width
            height: 62 + 16
            radius: 14
            color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.35)

            PimPhotoItem {
                id: preview

                x: 8
                y: 8
                width: 62
                height: 62
                stretch: true
                image: bar.chat.attachmentPreview
            }
            Column {
                anchors.left: preview.right
                anchors.leftMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                spacing: 3

                Text {
                    text: "Изображение"
                    font: PimFonts.subheadline
                    color: PimPalette.pine
                }
                Text {
                    text: "Будет отправлено с сообщением"
                    font: PimFonts.footnote
                    color: PimPalette.moss
                }
            }
            T.Button {
                objectName: "supportRemoveAttachment"
                x: parent.width - width - 8
                anchors.verticalCenter: parent.verticalCenter
                width: 24
                height: 24
                enabled: !bar.chat.busy
                contentItem: Item {
                    PimSymbol {
                        anchors.centerIn: parent
                        name: "xmark.circle.fill"
                        color: PimPalette.moss
                        size: 18
                    }
                }
                background: null
                Accessible.name: "Убрать вложение"
                onClicked: bar.chat.removeAttachment()
            }
        }

        // The input row.
        Item {
            width: parent.width
            height: Math.max(44, field.height)

            T.Button {
                id: attachButton

                objectName: "supportAttach"
                anchors.bottom: parent.bottom
                width: 44
                height: 44
                enabled: !bar.chat.busy
                opacity: enabled ? 1 : 0.5
                contentItem: Item {
                    PimSymbol {
                        anchors.centerIn: parent
                        name: "paperclip"
                        color: PimPalette.pine
                        size: 22
                    }
                }
                background: Rectangle {
                    radius: 22
                    color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.5)
                }
                Accessible.name: "Добавить вложение"
                onClicked: attachMenu.popup(attachButton, 0, -attachMenu.implicitHeight - 4)

                Menu {
                    id: attachMenu

                    objectName: "supportAttachMenu"

                    MenuItem {
                        objectName: "supportAttachPhoto"
                        text: "Фото или скриншот"
                        icon.source: "image://symbol/photo/" + PimPalette.pine.toString().slice(1, 7)
                        onTriggered: photoChooser.open()
                    }
                    MenuItem {
                        objectName: "supportAttachFile"
                        text: "Файл"
                        icon.source: "image://symbol/doc/" + PimPalette.pine.toString().slice(1, 7)
                        onTriggered: fileChooser.open()
                    }
                    MenuItem {
                        objectName: "supportPaste"
                        text: "Вставить из буфера"
                        icon.source: "image://symbol/doc.on.clipboard/" + PimPalette.pine.toString().slice(1, 7)
                        onTriggered: bar.chat.pasteFromClipboard()
                    }
                }
            }

            Rectangle {
                id: field

                anchors.left: attachButton.right
                anchors.leftMargin: 10
                anchors.right: sendButton.left
                anchors.rightMargin: 10
                anchors.bottom: parent.bottom
                // From one to five lines, growing with the text.
                height: Math.min(Math.max(input.contentHeight, lineMetrics.height), lineMetrics.height * 5) + 24
                radius: 22
                color: Qt.rgba(PimPalette.cream.r, PimPalette.cream.g, PimPalette.cream.b, 0.55)
                border.width: 1
                border.color: PimPalette.sage

                FontMetrics {
                    id: lineMetrics
                    font: PimFonts.body
                }

                Flickable {
                    anchors.fill: parent
                    anchors.leftMargin: 14
                    anchors.rightMargin: 14
                    anchors.topMargin: 12
                    anchors.bottomMargin: 12
                    contentWidth: width
                    contentHeight: input.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    TextArea.flickable: TextArea {
                        id: input

                        objectName: "supportInput"
                        text: bar.chat.text
                        onTextChanged: bar.chat.text = text
                        enabled: !bar.chat.busy
                        placeholderText: "Сообщение…"
                        placeholderTextColor: PimPalette.moss
                        font: PimFonts.body
                        color: PimPalette.pine
                        wrapMode: TextEdit.Wrap
                        padding: 0
                        background: null
                        Accessible.name: "Сообщение…"
                    }
                }
            }

            T.Button {
                id: sendButton

                objectName: "supportSend"
                anchors.right: parent.right
                anchors.bottom: parent.bottom
                width: 44
                height: 44
                enabled: bar.chat.canSend
                opacity: bar.chat.sendDimmed ? 0.4 : 1
                contentItem: Item {
                    PimSymbol {
                        visible: !bar.chat.busy
                        anchors.centerIn: parent
                        name: "arrow.up"
                        color: "white"
                        size: 20
                    }
                    BusyIndicator {
                        visible: bar.chat.busy
                        running: visible
                        anchors.centerIn: parent
                        width: 22
                        height: 22
                        palette.dark: "white"
                    }
                }
                background: Rectangle {
                    radius: 22
                    color: PimPalette.pine
                }
                Accessible.name: bar.chat.sendLabel
                onClicked: bar.chat.startSend()
            }
        }
    }

    PimPhotoChooser {
        id: photoChooser
        picker: true
        onChosen: (file) => bar.chat.startImportFile(file)
    }
    PimPhotoChooser {
        id: fileChooser
        picker: false
        jpegAndPngOnly: true
        title: "Выберите файл"
        onChosen: (file) => bar.chat.startImportFile(file)
    }
}
