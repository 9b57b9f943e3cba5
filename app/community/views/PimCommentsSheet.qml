import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The comments of one post in a sheet with its own frame: the header, the
// comments (each with its actions menu), the error row with "Повторить" and
// the composer. Every presentation starts empty and loads; the rules and
// texts are its model's (PimCommentsSheetModel). The feed presents it:
//
//     PimSheetPresentation {
//         presented: rules.commentsPostID !== ""
//         onDismissed: rules.commentsClosed()
//         sheet: Component {
//             PimCommentsSheet { app: feed.app; community: feed.model; post: rules.comments }
//         }
//     }
Rectangle {
    id: root

    required property AppContext app
    // The feed's community model (the app's unless given).
    property PimCommunityModel community: app ? app.communityModel : null
    // The post, as the feed holds it (a row's "post" role).
    property var post
    // Where the avatars come from.
    property PimRemotePhotos photos: community ? community.remotePhotos : null
    readonly property PimCommentsSheetModel model: comments
    readonly property var texts: comments.texts

    function close() {
        PimSheetEnvironment.dismiss()
    }

    objectName: "commentsSheet"
    implicitWidth: 480
    implicitHeight: 700
    color: PimPalette.cream

    PimCommentsSheetModel {
        id: comments
        community: root.community
        app: root.app
        post: root.post
        onScrollToLatest: {
            // The reloaded rows first, then the end.
            list.forceLayout()
            if (list.count > 0) list.positionViewAtEnd()
        }
    }
    Component.onCompleted: comments.start()

    // --- Header ---
    Item {
        id: header

        objectName: "commentsHeader"
        width: parent.width
        height: Math.max(titleColumn.implicitHeight, 34) + 36

        Column {
            id: titleColumn

            x: 20
            anchors.verticalCenter: parent.verticalCenter
            width: closeButton.x - 12 - x
            spacing: 4

            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: root.texts.title
                font: PimFonts.headline
                color: PimPalette.pine
            }
            Text {
                objectName: "commentsPostName"
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                text: comments.postName
                textFormat: Text.PlainText
                font: PimFonts.footnote
                color: PimPalette.moss
                elide: Text.ElideRight
            }
        }
        T.Button {
            id: closeButton

            objectName: "commentsClose"
            x: parent.width - 20 - width
            anchors.verticalCenter: parent.verticalCenter
            width: 34
            height: 34
            onClicked: root.close()
            contentItem: Item {
                PimSymbol { anchors.centerIn: parent; name: "xmark"; color: PimPalette.pine; size: 14 }
            }
            background: null
            Accessible.name: root.texts.close
        }
    }
    Rectangle {
        id: topDivider

        anchors.top: header.bottom
        width: parent.width
        height: 1
        color: Qt.rgba(PimPalette.pine.r, PimPalette.pine.g, PimPalette.pine.b, 0.12)
    }

    // --- The comments ---
    ListView {
        id: list

        objectName: "commentsList"
        anchors.top: topDivider.bottom
        anchors.bottom: errorRow.visible ? errorRow.top : bottomDivider.top
        width: parent.width
        clip: true
        spacing: 22
        topMargin: 20
        bottomMargin: 20
        boundsBehavior: Flickable.StopAtBounds
        model: comments.comments
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        header: Item {
            width: list.width
            height: comments.loading ? progress.height : (comments.comments.count === 0 ? empty.height : 0)

            Item {
                id: progress

                objectName: "commentsProgress"
                visible: comments.loading
                width: parent.width
                height: 28 + 60

                BusyIndicator {
                    anchors.centerIn: parent
                    running: parent.visible
                    implicitWidth: 28
                    implicitHeight: 28
                }
            }
            Column {
                id: empty

                objectName: "commentsEmpty"
                visible: !comments.loading && comments.comments.count === 0
                width: parent.width
                topPadding: 50
                bottomPadding: 50
                spacing: 10

                PimSymbol {
                    anchors.horizontalCenter: parent.horizontalCenter
                    name: "bubble.left.and.bubble.right"
                    color: PimPalette.pine
                    size: 32
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.texts.emptyTitle
                    font: PimFonts.headline
                    color: PimPalette.pine
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: root.texts.emptySubtitle
                    font: PimFonts.subheadline
                    color: PimPalette.moss
                }
            }
        }

        delegate: Item {
            id: row

            required property string commentID
            required property string text
            required property var createdAt
            required property string username
            required property string avatar
            required property string avatarName
            required property bool mine

            objectName: "comment_" + commentID
            x: 20
            width: list.width - 40
            height: Math.max(avatarView.height, lines.implicitHeight)

            PimAvatarView {
                id: avatarView

                photos: root.photos
                avatar: row.avatar
                name: row.avatarName
                size: 38
            }
            Column {
                id: lines

                x: avatarView.width + 12
                width: row.width - x
                spacing: 6

                Item {
                    width: parent.width
                    height: Math.max(nameText.implicitHeight, 26)

                    Text {
                        id: nameText

                        objectName: "commentAuthor"
                        anchors.verticalCenter: parent.verticalCenter
                        width: parent.width - menuButton.width - 4
                        text: "@" + row.username
                        textFormat: Text.PlainText
                        font: PimFonts.subheadlineBold
                        color: PimPalette.pine
                        elide: Text.ElideRight
                    }
                    T.Button {
                        id: menuButton

                        objectName: "commentMenuButton"
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        width: 32
                        height: 26
                        onClicked: (row.mine ? ownMenu : othersMenu).popup(menuButton, 0, height)
                        contentItem: Item {
                            PimSymbol { anchors.centerIn: parent; name: "ellipsis"; color: PimPalette.pine; size: 16 }
                        }
                        background: null
                        Accessible.name: root.texts.actions
                    }
                    // An own comment can only be deleted; any other
                    // author's, reported or hidden.
                    Menu {
                        id: ownMenu

                        objectName: "commentMenu"

                        MenuItem {
                            objectName: "commentDelete"
                            text: root.texts.remove
                            palette.windowText: PimPalette.coral
                            onTriggered: comments.deleting = row.commentID
                        }
                    }
                    Menu {
                        id: othersMenu

                        objectName: "commentMenu"

                        MenuItem {
                            objectName: "commentReport"
                            text: root.texts.report
                            onTriggered: comments.reporting = row.commentID
                        }
                        MenuItem {
                            objectName: "commentHideAuthor"
                            text: root.texts.hideAuthor
                            onTriggered: comments.startHideAuthor(row.commentID)
                        }
                    }
                }
                TextEdit {
                    objectName: "commentText"
                    width: parent.width
                    text: row.text
                    textFormat: TextEdit.PlainText
                    readOnly: true
                    selectByMouse: true
                    wrapMode: TextEdit.Wrap
                    font: PimFonts.subheadline
                    color: PimPalette.pine
                }
                Text {
                    objectName: "commentAge"
                    text: PimPostCardTexts.age(row.createdAt, comments.now)
                    font: PimFonts.footnote
                    color: PimPalette.moss
                }
            }
        }
    }

    // --- Error row ---
    Item {
        id: errorRow

        objectName: "commentsError"
        visible: comments.hasError
        anchors.bottom: bottomDivider.top
        width: parent.width
        height: visible ? Math.max(errorText.implicitHeight, retryButton.implicitHeight) + 16 : 0

        Text {
            id: errorText

            objectName: "commentsErrorText"
            x: 20
            anchors.verticalCenter: parent.verticalCenter
            width: retryButton.x - 12 - x
            text: comments.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        T.Button {
            id: retryButton

            objectName: "commentsRetry"
            x: parent.width - 20 - width
            anchors.verticalCenter: parent.verticalCenter
            implicitWidth: implicitContentWidth
            implicitHeight: implicitContentHeight
            text: root.texts.retry
            onClicked: comments.startLoad()
            contentItem: Text {
                text: retryButton.text
                font: PimFonts.bodySemibold
                color: retryButton.pressed ? PimPalette.moss : PimPalette.pine
            }
            background: null
            Accessible.name: text
        }
    }
    Rectangle {
        id: bottomDivider

        anchors.bottom: composer.top
        width: parent.width
        height: 1
        color: Qt.rgba(PimPalette.pine.r, PimPalette.pine.g, PimPalette.pine.b, 0.12)
    }

    // --- Composer ---
    Rectangle {
        id: composer

        objectName: "commentsComposer"
        anchors.bottom: parent.bottom
        width: parent.width
        height: Math.max(field.height, sendButton.height) + 24
        color: "white"

        Rectangle {
            id: field

            x: 20
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            width: sendButton.x - 12 - x
            // From one to four lines, growing with the text.
            height: Math.min(Math.max(textField.contentHeight, textMetrics.height), textMetrics.height * 4)
                    + textField.topPadding + textField.bottomPadding
            radius: 22
            color: PimPalette.cream

            FontMetrics {
                id: textMetrics
                font: PimFonts.body
            }
            Flickable {
                anchors.fill: parent
                contentWidth: width
                contentHeight: textField.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                TextArea.flickable: TextArea {
                    id: textField

                    objectName: "commentsField"
                    text: comments.text
                    onTextChanged: comments.text = text
                    placeholderText: root.texts.placeholder
                    placeholderTextColor: PimPalette.moss
                    font: PimFonts.body
                    color: PimPalette.pine
                    wrapMode: TextEdit.Wrap
                    padding: 12
                    background: null
                    Accessible.name: root.texts.fieldLabel
                }
            }
        }
        T.Button {
            id: sendButton

            objectName: "commentsSend"
            x: parent.width - 20 - width
            anchors.bottom: parent.bottom
            anchors.bottomMargin: 12
            width: 44
            height: 44
            enabled: comments.canSend
            opacity: enabled ? 1 : 0.4
            onClicked: comments.startSend()
            contentItem: Item {
                BusyIndicator {
                    anchors.centerIn: parent
                    visible: comments.busy
                    running: visible
                    implicitWidth: 20
                    implicitHeight: 20
                    palette.dark: "white"
                }
                PimSymbol {
                    anchors.centerIn: parent
                    visible: !comments.busy
                    name: "arrow.up"
                    color: "white"
                    size: 16
                }
            }
            background: Rectangle {
                radius: width / 2
                color: PimPalette.pine
            }
            Accessible.name: root.texts.send
        }
    }

    // --- Over the sheet ---
    PimSheetPresentation {
        objectName: "commentReportPresentation"
        presented: comments.reporting !== ""
        onDismissed: comments.reporting = ""
        sheet: Component {
            PimReportSheet {
                app: root.app
                postID: comments.postID
                commentID: comments.reporting
            }
        }
    }
    PimAlert {
        objectName: "deleteCommentConfirmation"
        presented: comments.deleting !== ""
        confirmation: true
        title: root.texts.deleteTitle
        PimAlertButton {
            text: root.texts.remove
            role: PimAlertButton.Destructive
            onTriggered: comments.confirmDeletion()
        }
        onDismissed: comments.deleting = ""
    }
}
