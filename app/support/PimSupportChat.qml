import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The support chat sheet: the header, the status of a waiting support
// report, the conversation card (older messages on request, the greeting,
// the messages with their day chips, images and times, over the pawprint
// backdrop) and the bottom bar (the error row, the attachment preview, the
// attachment menu, the text field and the send button). Every opening makes
// it afresh, so the conversation loads again; its rules, texts and timers
// are its model's (PimSupportChatModel). Presented by SupportPresentation
// and SupportChatLink:
//
//     PimSheetPresentation { presented: ...; sheet: Component { PimSupportChat { app: ... } } }
Rectangle {
    id: root

    required property AppContext app
    readonly property PimSupportChatModel model: chat
    // The conversation loads as soon as the sheet is made (the screenshot
    // tool's previews fill it themselves).
    property bool autoStart: true

    objectName: "supportChat"
    implicitWidth: 620
    implicitHeight: 760
    color: PimPalette.cream

    PimSupportChatModel {
        id: chat

        app: root.app
        active: Qt.application.state === Qt.ApplicationActive
        Component.onCompleted: if (root.autoStart) startChat()
        onLastMessageIDChanged: if (lastMessageID !== "") scrollToEnd.start()
    }

    // The support avatar: a paw on a white circle.
    component SupportAvatar: Rectangle {
        width: 30
        height: 30
        radius: 15
        color: Qt.rgba(1, 1, 1, 0.65)
        Accessible.ignored: true

        PimSymbol {
            anchors.centerIn: parent
            name: "pawprint.fill"
            color: PimPalette.pine
            size: 15
        }
    }

    // A round plain button showing a symbol.
    component RoundButton: T.Button {
        id: round

        property string symbol
        property real symbolSize: 14
        property color fill: PimPalette.sage
        property real fillOpacity: 1
        property color symbolColor: PimPalette.pine

        implicitWidth: 36
        implicitHeight: 36
        contentItem: Item {
            PimSymbol {
                anchors.centerIn: parent
                name: round.symbol
                color: round.symbolColor
                size: round.symbolSize
            }
        }
        background: Rectangle {
            radius: width / 2
            color: round.fill
            opacity: round.fillOpacity * (round.pressed ? 0.82 : 1)
        }
    }

    // A small text button.
    component LinkButton: T.Button {
        id: link

        implicitWidth: implicitContentWidth
        implicitHeight: implicitContentHeight
        font: PimFonts.footnote
        contentItem: Text {
            text: link.text
            font: link.font
            color: PimPalette.pine
            opacity: link.pressed ? 0.6 : 1
            horizontalAlignment: Text.AlignHCenter
        }
        background: null
    }

    Column {
        anchors.fill: parent

        // The header.
        Item {
            id: header

            width: parent.width
            height: 48 + 40

            Rectangle {
                id: headerPaw

                x: 20
                y: 20
                width: 48
                height: 48
                radius: 24
                color: PimPalette.sage
                Accessible.ignored: true

                PimSymbol {
                    anchors.centerIn: parent
                    name: "pawprint.fill"
                    color: PimPalette.pine
                    size: 25
                }
            }
            Column {
                anchors.left: headerPaw.right
                anchors.leftMargin: 14
                anchors.right: closeButton.left
                anchors.rightMargin: 4
                anchors.verticalCenter: headerPaw.verticalCenter
                spacing: 4

                Text {
                    objectName: "supportTitle"
                    width: parent.width
                    text: "Поддержка"
                    font.family: PimFonts.serifFamily
                    font.pixelSize: 27
                    color: PimPalette.pine
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    text: "Ответ придёт сюда и в уведомлении"
                    font: PimFonts.footnote
                    color: PimPalette.moss
                    elide: Text.ElideRight
                }
            }
            RoundButton {
                id: closeButton

                objectName: "supportClose"
                x: parent.width - width - 20
                anchors.verticalCenter: headerPaw.verticalCenter
                symbol: "xmark"
                fillOpacity: 0.65
                Accessible.name: "Закрыть чат"
                onClicked: PimSheetEnvironment.dismiss()
            }
        }

        // The status of a support report that waits.
        Text {
            objectName: "supportNotice"
            visible: chat.diagnosticNotice !== ""
            x: 20
            width: parent.width - 40
            height: visible ? implicitHeight + 10 : 0
            text: chat.diagnosticNotice
            font: PimFonts.footnote
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }

        // The conversation card.
        Item {
            width: parent.width
            height: parent.height - header.height - (chat.diagnosticNotice !== "" ? 10 + implicitNoticeHeight.height : 0)

            TextMetrics {
                id: implicitNoticeHeight
                font: PimFonts.footnote
                text: chat.diagnosticNotice
            }

            Rectangle {
                id: card

                anchors.fill: parent
                anchors.leftMargin: 16
                anchors.rightMargin: 16
                anchors.bottomMargin: 16
                radius: 22
                color: "transparent"
                clip: true

                SupportChatBackdrop {
                    x: 0
                    y: 0
                    width: card.width
                    height: messageList.height
                    Accessible.ignored: true
                }

                ListView {
                    id: messageList

                    objectName: "supportMessages"
                    anchors.top: parent.top
                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: bottomBar.top
                    clip: true
                    spacing: 16
                    topMargin: 16
                    // Whether the view shows the end of the conversation: it
                    // keeps showing it when the composer grows or shrinks.
                    property bool pinnedToEnd: true

                    model: chat.messages
                    boundsBehavior: Flickable.StopAtBounds
                    onContentYChanged: if (!scrollAnimation.running) pinnedToEnd = atYEnd
                    onHeightChanged: keepEnd()
                    // A picture that arrives in a row below grows the content.
                    onContentHeightChanged: keepEnd()

                    function keepEnd() {
                        if (!pinnedToEnd || scrollAnimation.running) return
                        positionViewAtEnd()
                    }
                    ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                    NumberAnimation {
                        id: scrollAnimation

                        target: messageList
                        property: "contentY"
                        duration: 150
                        easing.type: Easing.OutQuad
                        // The content may have grown meanwhile.
                        onStopped: messageList.keepEnd()
                    }

                    footer: Item {
                        width: messageList.width
                        height: 16
                    }

                    header: Column {
                        width: messageList.width
                        spacing: 16
                        bottomPadding: chat.messages.count > 0 && chat.older ? 16 : 0

                        LinkButton {
                            objectName: "supportOlder"
                            visible: chat.older
                            x: 16
                            width: parent.width - 32
                            text: "Предыдущие сообщения"
                            onClicked: chat.startLoadOlder()
                        }
                        Row {
                            objectName: "supportGreeting"
                            visible: chat.messages.count === 0
                            x: 16
                            spacing: 8

                            SupportAvatar {
                                anchors.bottom: parent.bottom
                            }
                            Rectangle {
                                width: Math.min(greetingText.implicitWidth, messageList.width - 32 - 38 - 24) + 28
                                height: greetingText.implicitHeight + 28
                                radius: 18
                                color: "white"

                                Text {
                                    id: greetingText

                                    x: 14
                                    y: 14
                                    width: parent.width - 28
                                    text: "Привет! Чем можем помочь?"
                                    font: PimFonts.body
                                    color: PimPalette.pine
                                    wrapMode: Text.Wrap
                                }
                            }
                        }
                    }

                    delegate: Column {
                        id: entry

                        required property int index
                        required property string messageID
                        required property bool mine
                        required property string text
                        required property bool hasImage
                        required property var picture
                        required property size pictureSize
                        required property string dayTitle
                        required property string time

                        x: 16
                        width: messageList.width - 32
                        spacing: 16

                        // The day chip.
                        Item {
                            visible: entry.dayTitle !== ""
                            width: parent.width
                            height: visible ? dayChip.height : 0

                            Rectangle {
                                id: dayChip

                                anchors.horizontalCenter: parent.horizontalCenter
                                width: dayText.implicitWidth + 24
                                height: dayText.implicitHeight + 10
                                radius: height / 2
                                color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.7)

                                Text {
                                    id: dayText

                                    anchors.centerIn: parent
                                    text: entry.dayTitle
                                    font: PimFonts.footnote
                                    color: PimPalette.moss
                                }
                            }
                        }

                        // The message row.
                        Item {
                            objectName: "supportMessage-" + entry.messageID
                            width: parent.width
                            height: bubble.height

                            SupportAvatar {
                                visible: !entry.mine
                                anchors.bottom: parent.bottom
                            }

                            Rectangle {
                                id: bubble

                                readonly property real maximumContent: entry.width - 40 - (entry.mine ? 0 : 38) - 28
                                readonly property real thumbnailScale: entry.pictureSize.width > 0
                                    ? Math.min(1, 280 / entry.pictureSize.width, 280 / entry.pictureSize.height) : 1
                                readonly property real contentWidth: Math.min(maximumContent, Math.max(
                                    entry.text !== "" ? bodyMetrics.advanceWidth + 2 : 0,
                                    entry.hasImage ? (entry.pictureSize.width > 0
                                                      ? entry.pictureSize.width * thumbnailScale
                                                      : loadButton.implicitWidth) : 0,
                                    timeText.implicitWidth))

                                x: entry.mine ? parent.width - width : 38
                                width: contentWidth + 28
                                height: bubbleContent.implicitHeight + 28
                                radius: 18
                                color: entry.mine ? PimPalette.pine : "white"

                                TextMetrics {
                                    id: bodyMetrics
                                    font: PimFonts.body
                                    text: entry.text
                                }

                                Column {
                                    id: bubbleContent

                                    x: 14
                                    y: 14
                                    width: bubble.contentWidth
                                    spacing: 8

                                    TextEdit {
                                        objectName: "supportText"
                                        visible: entry.text !== ""
                                        width: parent.width
                                        text: entry.text
                                        textFormat: TextEdit.PlainText
                                        readOnly: true
                                        selectByMouse: true
                                        wrapMode: TextEdit.Wrap
                                        font: PimFonts.body
                                        color: entry.mine ? "white" : PimPalette.pine
                                        selectionColor: entry.mine ? PimPalette.sage : PimPalette.pine
                                        selectedTextColor: entry.mine ? PimPalette.pine : "white"
                                    }
                                    T.Button {
                                        objectName: "supportPicture"
                                        visible: entry.hasImage && entry.pictureSize.width > 0
                                        width: entry.pictureSize.width * bubble.thumbnailScale
                                        height: entry.pictureSize.height * bubble.thumbnailScale
                                        contentItem: Item {}
                                        background: Item {
                                            PimPhotoItem {
                                                anchors.fill: parent
                                                image: entry.picture
                                            }
                                        }
                                        Accessible.name: "Открыть вложение"
                                        onClicked: chat.fullImage = entry.messageID
                                    }
                                    T.Button {
                                        id: loadButton

                                        objectName: "supportLoadImage"
                                        visible: entry.hasImage && entry.pictureSize.width <= 0
                                        implicitWidth: loadText.implicitWidth
                                        implicitHeight: loadText.implicitHeight
                                        contentItem: Text {
                                            id: loadText
                                            text: "Загрузить изображение"
                                            font.family: PimFonts.sansFamily
                                            font.pixelSize: 13
                                            font.underline: true
                                            color: entry.mine ? "white" : PimPalette.pine
                                        }
                                        background: null
                                        onClicked: chat.startLoadImage(entry.messageID)
                                        // The row's own load, as soon as it is shown.
                                        Component.onCompleted: if (visible) chat.startLoadImage(entry.messageID)
                                    }
                                    Text {
                                        id: timeText

                                        text: entry.time
                                        font: PimFonts.footnote
                                        color: entry.mine ? "white" : PimPalette.pine
                                        opacity: 0.65
                                    }
                                }
                            }
                        }
                    }
                }

                SupportComposer {
                    id: bottomBar

                    anchors.left: parent.left
                    anchors.right: parent.right
                    anchors.bottom: parent.bottom
                    chat: chat
                }
            }

            // The card's outline, over its content.
            Rectangle {
                anchors.fill: card
                radius: 22
                color: "transparent"
                border.width: 1
                border.color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.9)
            }
        }
    }

    // Scrolls the last message to the view's bottom edge, easing out.
    SequentialAnimation {
        id: scrollToEnd

        ScriptAction {
            script: {
                const from = messageList.contentY
                messageList.pinnedToEnd = true
                messageList.positionViewAtEnd()
                scrollAnimation.from = from
                scrollAnimation.to = messageList.contentY
                messageList.contentY = from
                scrollAnimation.restart()
            }
        }
    }

    // The full-size image.
    PimSheetPresentation {
        presented: chat.fullImage !== ""
        onDismissed: chat.fullImage = ""
        sheet: Component {
            Rectangle {
                objectName: "supportFullImage"
                implicitWidth: Math.min(1200, Math.max(chat.fullImageSize.width, 320)) + 32
                implicitHeight: Math.max(chat.fullImageSize.height, 240) + 80
                color: PimPalette.cream

                Column {
                    visible: chat.fullImageSize.width > 0
                    anchors.fill: parent
                    anchors.margins: 16
                    spacing: 8

                    Button {
                        objectName: "supportFullImageClose"
                        anchors.horizontalCenter: parent.horizontalCenter
                        text: "Закрыть"
                        font: PimFonts.body
                        onClicked: chat.fullImage = ""
                    }
                    Flickable {
                        width: parent.width
                        height: parent.height - 40
                        contentWidth: fullPhoto.width
                        contentHeight: fullPhoto.height
                        clip: true
                        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }
                        ScrollBar.horizontal: ScrollBar { policy: ScrollBar.AsNeeded }

                        PimPhotoItem {
                            id: fullPhoto

                            width: Math.min(1200, chat.fullImageSize.width)
                            height: chat.fullImageSize.width > 0
                                    ? chat.fullImageSize.height * width / chat.fullImageSize.width : 0
                            image: chat.fullImagePicture
                        }
                    }
                }
            }
        }
    }
}
