import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// One post of the feed, as a row of its list: the author and the post menu,
// the photo with its title (a click opens the viewer, a double click likes),
// the heart and comment counts with the mood, the caption, the comment
// previews, the age and the way into the comments. It keeps no state: it
// calls the model and asks the feed (its presenter) for the sheets. Its texts
// are PimPostCardTexts'.
Column {
    id: card

    required property Item feed
    // The row's roles.
    required property string postID
    required property string name
    required property string title
    required property string caption
    required property string mood
    required property string asset
    required property var createdAt
    required property var author
    required property var likeCount
    required property bool liked
    required property var commentCount
    required property bool mine
    required property var commentPreview
    required property bool changing
    required property var post

    readonly property PimCommunityModel community: feed.model
    readonly property PimCommunityPresenter presenter: feed.presenter

    objectName: "postCard_" + postID

    // --- Header ---
    Item {
        width: card.width
        height: 36 + 28

        PimAvatarView {
            x: 14
            anchors.verticalCenter: parent.verticalCenter
            photos: card.feed.photos
            avatar: card.author.avatar ?? ""
            name: card.author.displayName ?? ""
            size: 36
        }
        Column {
            x: 14 + 36 + 10
            width: parent.width - x - 36 - 14 - 10
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2
            Text {
                objectName: "postAuthor"
                width: parent.width
                text: "@" + (card.author.username ?? "")
                font: PimFonts.subheadlineBold
                color: PimPalette.pine
                elide: Text.ElideRight
            }
            Text {
                objectName: "postName"
                width: parent.width
                text: card.name
                font: PimFonts.footnote
                color: PimPalette.moss
                elide: Text.ElideRight
            }
        }
        T.Button {
            id: menuButton

            objectName: "postMenuButton"
            x: parent.width - 14 - width
            anchors.verticalCenter: parent.verticalCenter
            width: 36
            height: 36
            onClicked: menu.popup(menuButton, 0, height)
            contentItem: Item {
                PimSymbol { anchors.centerIn: parent; name: "ellipsis"; color: PimPalette.pine; size: 18 }
            }
            background: null
            Accessible.name: PimPostCardTexts.menuLabel(card.name)
        }
        Menu {
            id: menu

            objectName: "postMenu"
        }
        Instantiator {
            model: PimPostCardTexts.menuEntries(card.mine, card.author.id ?? "")
            delegate: MenuItem {
                required property var modelData

                objectName: "postMenu_" + modelData.action
                text: modelData.text
                palette.windowText: modelData.destructive ? PimPalette.coral : PimPalette.pine
                onTriggered: card.menuAction(modelData.action)
            }
            onObjectAdded: (index, object) => menu.insertItem(index, object)
            onObjectRemoved: (index, object) => menu.removeItem(object)
        }
    }

    // --- Photo ---
    Item {
        objectName: "postPhoto"
        width: card.width
        height: photo.height

        PimRemoteImage {
            id: photo

            width: parent.width
            photos: card.feed.photos
            postID: card.postID
            asset: card.asset
        }
        Text {
            objectName: "postTitle"
            visible: card.title !== ""
            anchors.left: parent.left
            anchors.bottom: parent.bottom
            anchors.margins: 20
            width: parent.width - 40
            text: card.title
            font.family: PimFonts.sansFamily
            font.pixelSize: 24
            font.weight: Font.DemiBold
            color: "white"
            wrapMode: Text.Wrap
            style: Text.Raised
            styleColor: Qt.rgba(0, 0, 0, 0.65)
        }
        PimPhotoClicks {
            id: clicks
            onOpen: card.openPhoto()
            onLike: card.community.startToggleLike(card.post, true)
        }
        MouseArea {
            objectName: "postPhotoClicks"
            anchors.fill: parent
            onClicked: clicks.clicked()
            onDoubleClicked: clicks.doubleClicked()
        }
        Accessible.role: Accessible.Graphic
        Accessible.name: PimPostCardTexts.photoLabel(card.name)
        // The one named action: open the photo.
        Accessible.onPressAction: card.openPhoto()
    }

    // --- Actions ---
    Item {
        width: card.width
        height: 18 + 28

        Row {
            x: 15
            anchors.verticalCenter: parent.verticalCenter
            spacing: 22

            T.Button {
                id: heart

                objectName: "postHeart"
                enabled: !card.changing
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                text: String(card.likeCount)
                onClicked: card.community.startToggleLike(card.post, false)
                contentItem: Row {
                    spacing: 5
                    opacity: heart.enabled ? 1 : 0.5
                    PimSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: card.liked ? "heart.fill" : "heart"
                        color: card.liked ? PimPalette.coral : PimPalette.pine
                        size: 18
                    }
                    Text {
                        objectName: "postLikeCount"
                        anchors.verticalCenter: parent.verticalCenter
                        text: heart.text
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 15
                        color: card.liked ? PimPalette.coral : PimPalette.pine
                    }
                }
                background: null
                Accessible.name: PimPostCardTexts.heartLabel(card.name, card.liked)
            }
            T.Button {
                id: commentsButton

                objectName: "postComments"
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                text: String(card.commentCount)
                onClicked: card.openComments()
                contentItem: Row {
                    spacing: 5
                    PimSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "bubble.right"
                        color: PimPalette.pine
                        size: 18
                    }
                    Text {
                        objectName: "postCommentCount"
                        anchors.verticalCenter: parent.verticalCenter
                        text: commentsButton.text
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 15
                        color: PimPalette.pine
                    }
                }
                background: null
                Accessible.name: PimPostCardTexts.commentsLabel(card.name)
            }
        }
        Text {
            objectName: "postMood"
            anchors.right: parent.right
            anchors.rightMargin: 15
            anchors.verticalCenter: parent.verticalCenter
            text: card.mood
            font.family: PimFonts.sansFamily
            font.pixelSize: 10
            color: PimPalette.moss
        }
    }

    // --- Details ---
    Column {
        x: 15
        width: card.width - 30
        spacing: 8
        bottomPadding: 14

        Text {
            objectName: "postCaption"
            visible: card.caption !== ""
            width: parent.width
            text: PimPostCardTexts.captionText(card.author.username ?? "", card.caption)
            textFormat: Text.StyledText
            font.family: PimFonts.sansFamily
            font.pixelSize: 14
            lineHeight: 1.2
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        T.Button {
            id: allComments

            objectName: "postAllComments"
            visible: card.commentCount >= 1
            implicitWidth: implicitContentWidth
            implicitHeight: implicitContentHeight
            text: PimPostCardTexts.allComments(card.commentCount)
            onClicked: card.openComments()
            contentItem: Text {
                text: allComments.text
                font.family: PimFonts.sansFamily
                font.pixelSize: 13
                color: PimPalette.moss
            }
            background: null
            Accessible.name: text
        }
        Repeater {
            model: card.commentPreview
            delegate: T.Button {
                id: preview

                required property var modelData

                objectName: "postPreview_" + modelData.id
                width: parent.width
                implicitHeight: implicitContentHeight
                onClicked: card.openComments()
                contentItem: Text {
                    objectName: "postPreviewText"
                    width: preview.width
                    text: PimPostCardTexts.previewText(preview.modelData)
                    textFormat: Text.StyledText
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 14
                    color: PimPalette.pine
                    wrapMode: Text.Wrap
                    maximumLineCount: 2
                    elide: Text.ElideRight
                }
                background: null
                Accessible.name: PimPostCardTexts.previewLabel(modelData.text)
            }
        }
        Text {
            objectName: "postAge"
            text: PimPostCardTexts.age(card.createdAt, card.presenter.now)
            font.family: PimFonts.sansFamily
            font.pixelSize: 10
            color: PimPalette.moss
        }
        T.Button {
            id: addComment

            objectName: "postAddComment"
            width: parent.width
            implicitHeight: 28
            onClicked: card.openComments()
            contentItem: Row {
                spacing: 10
                PimAvatarView {
                    anchors.verticalCenter: parent.verticalCenter
                    photos: card.feed.photos
                    avatar: card.community.profile.avatar ?? ""
                    name: card.community.profile.displayName ?? ""
                    size: 28
                }
                Rectangle {
                    width: addComment.width - 38
                    height: addCommentText.implicitHeight + 20
                    anchors.verticalCenter: parent.verticalCenter
                    radius: height / 2
                    color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.4)
                    Text {
                        id: addCommentText
                        x: 13
                        anchors.verticalCenter: parent.verticalCenter
                        text: PimPostCardTexts.addCommentPrompt
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 13
                        color: PimPalette.moss
                    }
                }
            }
            background: null
            Accessible.name: PimPostCardTexts.addCommentLabel(card.name)
        }
    }

    function openPhoto() { card.feed.openPhoto(card.post, card.name) }
    function openComments() { card.presenter.comments = card.post }
    function menuAction(action) {
        if (action === "delete") card.presenter.deleting = card.post
        else if (action === "report") card.presenter.reporting = card.post
        else if (action === "hide") card.community.startSetBlocked(card.author, true)
    }
}
