import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The community feed: four tabs, the search field and mood chips of the
// search tab, the recovery notice, the error banner, the posts with paging,
// the refresh (pull, context menu, Ctrl+R), the new-post button, and the
// sheets and confirmation hanging off the posts. The rules live in
// PimCommunityPresenter; each post is a PimPostCard.
Item {
    id: feed

    required property PimCommunityModel model
    // The app's objects, for the sheets; may be null where none are shown.
    property AppContext app: null
    property bool recovering: false
    // Whether the screen loads what it shows (a preview of samples does not).
    property bool loads: true
    // Where the photos come from: the model's, unless a preview gives its own.
    property PimRemotePhotos photos: model.remotePhotos
    readonly property PimCommunityPresenter presenter: rules
    readonly property var texts: rules.texts

    objectName: "communityView"
    clip: true

    PimCommunityPresenter {
        id: rules
        model: feed.model
        recovering: feed.recovering
        loads: feed.loads
        active: Qt.application.state === Qt.ApplicationActive
    }

    // The photo viewer of the post a card opened.
    function openPhoto(post, name) {
        PimPhotoWindows.open(post, name, feed.photos)
    }

    Column {
        id: top

        width: parent.width
        spacing: 12
        topPadding: 4

        // --- Header ("Мои" only) ---
        Column {
            objectName: "feedHeader"
            visible: rules.showsHeader
            x: 24
            width: parent.width - 48
            spacing: 5

            Text {
                objectName: "feedHeaderTitle"
                width: parent.width
                text: rules.headerTitle
                font.family: PimFonts.serifFamily
                font.pixelSize: 29
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Text {
                text: feed.texts.headerSubtitle
                font: PimFonts.footnote
                color: PimPalette.moss
            }
        }

        // --- Search block ("Поиск" only) ---
        Rectangle {
            objectName: "feedSearch"
            visible: rules.showsSearch
            x: 20
            width: parent.width - 40
            height: searchRow.height + 26
            radius: 15
            color: "white"

            Row {
                id: searchRow

                x: 13
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 26
                spacing: 8

                PimSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "magnifyingglass"
                    color: PimPalette.moss
                    size: 14
                }
                TextField {
                    id: searchField

                    objectName: "feedSearchField"
                    width: parent.width - 14 - 8 - (clearButton.visible ? clearButton.width + 8 : 0)
                    anchors.verticalCenter: parent.verticalCenter
                    padding: 0
                    background: null
                    placeholderText: feed.texts.searchPlaceholder
                    placeholderTextColor: PimPalette.moss
                    font: PimFonts.subheadline
                    color: PimPalette.moss
                    text: feed.model.search
                    onTextEdited: feed.model.search = text
                    Accessible.name: feed.texts.searchLabel
                }
                T.Button {
                    id: clearButton

                    objectName: "feedSearchClear"
                    visible: feed.model.search !== ""
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 16
                    implicitHeight: 16
                    onClicked: feed.model.search = ""
                    contentItem: PimSymbol { name: "xmark.circle.fill"; color: PimPalette.moss; size: 16 }
                    background: null
                    Accessible.name: "Очистить поиск"
                }
            }
        }
        ListView {
            objectName: "feedChips"
            visible: rules.showsSearch
            width: parent.width
            height: 30
            orientation: ListView.Horizontal
            spacing: 8
            leftMargin: 20
            rightMargin: 20
            boundsBehavior: Flickable.StopAtBounds
            model: rules.chips
            delegate: T.Button {
                id: chip

                required property string modelData
                readonly property bool selected: modelData === feed.model.mood

                objectName: "feedChip_" + modelData
                height: 30
                leftPadding: 14
                rightPadding: 14
                topPadding: 9
                bottomPadding: 9
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                text: modelData
                onClicked: feed.model.mood = modelData
                contentItem: Text {
                    text: chip.text
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 10
                    font.weight: Font.Medium
                    color: chip.selected ? PimPalette.cream : PimPalette.pine
                    verticalAlignment: Text.AlignVCenter
                }
                background: Rectangle {
                    radius: height / 2
                    color: chip.selected ? PimPalette.pine : "white"
                }
                Accessible.name: text
                Accessible.checked: selected
            }
        }

        // --- Recovery notice ---
        Row {
            objectName: "feedRecovering"
            visible: feed.recovering
            anchors.horizontalCenter: parent.horizontalCenter
            spacing: 6

            PimSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "arrow.triangle.2.circlepath"
                color: PimPalette.pine
                size: 12
            }
            Text {
                text: feed.texts.recovering
                font: PimFonts.footnote
                color: PimPalette.pine
            }
        }

        // --- Error banner ---
        Rectangle {
            objectName: "feedError"
            visible: feed.model.error !== ""
            x: 20
            width: parent.width - 40
            height: Math.max(errorText.implicitHeight, retryButton.implicitHeight) + 24
            radius: 12
            color: Qt.rgba(PimPalette.coral.r, PimPalette.coral.g, PimPalette.coral.b, 0.15)

            Text {
                id: errorText

                objectName: "feedErrorText"
                x: 12
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 36 - retryButton.width
                text: feed.model.error
                font: PimFonts.footnote
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            T.Button {
                id: retryButton

                objectName: "feedRetry"
                anchors.right: parent.right
                anchors.rightMargin: 12
                anchors.verticalCenter: parent.verticalCenter
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                text: feed.texts.retry
                onClicked: rules.retry()
                contentItem: Text {
                    text: retryButton.text
                    font: PimFonts.bodySemibold
                    color: retryButton.pressed ? PimPalette.moss : PimPalette.pine
                }
                background: null
                Accessible.name: text
            }
        }
    }

    // --- The posts ---
    ListView {
        id: list

        objectName: "feedList"
        anchors.top: top.bottom
        anchors.topMargin: 12
        anchors.bottom: tabBar.top
        width: parent.width
        clip: true
        spacing: 20
        // Pulls past the top even when the posts are fewer than the view.
        boundsBehavior: Flickable.DragAndOvershootBounds
        boundsMovement: Flickable.FollowBoundsBehavior
        cacheBuffer: 400
        reuseItems: true
        model: feed.model.posts

        // Inside the scroll view: the pull that refreshes.
        PimFeedRefresh {
            objectName: "feedPullRefresh"
            presenter: rules
        }


        header: Item {
            width: list.width
            height: headerContent.visible ? headerContent.height + 20 : 0

            Loader {
                id: headerContent

                width: parent.width
                visible: rules.listState === "progress" || rules.listState === "empty"
                active: visible
                sourceComponent: rules.listState === "progress" ? progressState : emptyState
            }
        }
        delegate: PimPostCard {
            width: list.width
            feed: list.parent
        }
        footer: Item {
            width: list.width
            height: (moreButton.visible ? moreButton.height + 20 : 0) + 88

            T.Button {
                id: moreButton

                objectName: "feedMore"
                visible: rules.showsMore
                enabled: rules.moreEnabled
                anchors.horizontalCenter: parent.horizontalCenter
                y: 20
                padding: 8
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                text: feed.texts.more
                onClicked: rules.loadMore()
                contentItem: Text {
                    text: moreButton.text
                    font: PimFonts.bodySemibold
                    color: moreButton.enabled ? PimPalette.pine : PimPalette.sage
                }
                background: null
                Accessible.name: text
            }
        }

    }
    // The list's context menu (a right click anywhere over it).
    MouseArea {
        anchors.fill: list
        acceptedButtons: Qt.RightButton
        onClicked: (mouse) => contextMenu.popup(list, mouse.x, mouse.y)
    }
    Menu {
        id: contextMenu

        objectName: "feedContextMenu"
        MenuItem {
            objectName: "feedContextRefresh"
            text: feed.texts.refreshFeed
            onTriggered: rules.startRefresh()
        }
    }

    Component {
        id: progressState
        Column {
            objectName: "feedProgress"
            topPadding: 50
            bottomPadding: 50
            spacing: 8
            BusyIndicator {
                anchors.horizontalCenter: parent.horizontalCenter
                running: true
                implicitWidth: 28
                implicitHeight: 28
            }
            Text {
                width: feed.width
                horizontalAlignment: Text.AlignHCenter
                text: feed.texts.loadingPosts
                font: PimFonts.body
                color: PimPalette.moss
            }
        }
    }
    Component {
        id: emptyState
        Column {
            objectName: "feedEmpty"
            topPadding: 40
            bottomPadding: 40
            spacing: 12
            PawMark {
                anchors.horizontalCenter: parent.horizontalCenter
                width: 64
                height: 60
                color: PimPalette.coral
            }
            Text {
                x: 24
                width: feed.width - 48
                horizontalAlignment: Text.AlignHCenter
                text: rules.emptyTitle
                font.family: PimFonts.serifFamily
                font.pixelSize: 23
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Text {
                x: 24
                width: feed.width - 48
                horizontalAlignment: Text.AlignHCenter
                text: rules.emptySubtitle
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
    }

    // The refresh in progress, over the top of the posts.
    Rectangle {
        objectName: "feedRefreshing"
        visible: rules.refreshing
        anchors.horizontalCenter: list.horizontalCenter
        y: list.y + 4
        width: refreshingRow.width + 20
        height: refreshingRow.height + 20
        radius: height / 2
        color: PimPalette.cream

        Row {
            id: refreshingRow

            anchors.centerIn: parent
            spacing: 6
            BusyIndicator {
                running: parent.visible
                implicitWidth: 16
                implicitHeight: 16
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: feed.texts.refreshingPosts
                font: PimFonts.footnote
                color: PimPalette.pine
            }
        }
    }

    Shortcut {
        sequence: "Ctrl+R"
        onActivated: rules.startRefresh()
    }

    // --- New post ---
    T.Button {
        id: newPostButton

        objectName: "feedNewPost"
        anchors.right: parent.right
        anchors.rightMargin: 24
        anchors.bottom: tabBar.top
        anchors.bottomMargin: 16
        width: 56
        height: 56
        onClicked: rules.newPost()
        contentItem: Item {
            PimSymbol {
                anchors.centerIn: parent
                name: "plus"
                color: PimPalette.cream
                size: 22
            }
        }
        background: Item {
            Rectangle {
                // The shadow: black at 0.16, 3 points down.
                y: 3
                width: parent.width
                height: parent.height
                radius: width / 2
                color: Qt.rgba(0, 0, 0, 0.16)
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: PimPalette.pine
                opacity: newPostButton.pressed ? 0.82 : 1
            }
        }
        Accessible.name: feed.texts.newPost
    }

    // --- Tab bar ---
    Rectangle {
        id: tabBar

        objectName: "feedTabBar"
        anchors.bottom: parent.bottom
        width: parent.width
        height: tabRow.height + 12
        color: PimPalette.cream

        Rectangle {
            width: parent.width
            height: 0.5
            color: PimPalette.sage
        }
        Row {
            id: tabRow

            x: 8
            y: 6
            width: parent.width - 16
            spacing: 4

            Repeater {
                model: rules.tabs
                delegate: T.Button {
                    id: tab

                    required property var modelData
                    readonly property bool selected: rules.selectedTab === modelData.id
                    readonly property color tint: selected ? PimPalette.pine : PimPalette.moss

                    objectName: "feedTab_" + modelData.id
                    width: (tabRow.width - 12) / 4
                    topPadding: 9
                    bottomPadding: 9
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding
                    text: modelData.title
                    onClicked: rules.selectTab(modelData.id)
                    contentItem: Column {
                        spacing: 4
                        PimSymbol {
                            anchors.horizontalCenter: parent.horizontalCenter
                            name: tab.modelData.icon
                            color: tab.tint
                            size: 17
                        }
                        Text {
                            anchors.horizontalCenter: parent.horizontalCenter
                            text: tab.text
                            font.family: PimFonts.sansFamily
                            font.pixelSize: 10
                            font.weight: Font.DemiBold
                            color: tab.tint
                        }
                    }
                    background: null
                    Accessible.role: Accessible.PageTab
                    Accessible.name: text
                    Accessible.selected: selected
                }
            }
        }
    }

    // --- Sheets and the confirmation ---

    PimSheetPresentation {
        objectName: "feedProfilePresentation"
        presented: rules.profile
        onDismissed: rules.profile = false
        sheet: Component {
            // No account actions from here: the sheet opens on its editor,
            // where the user name is set.
            PimProfileSheetView {
                objectName: "feedProfileSheet"
                app: feed.app
                model: feed.model
            }
        }
    }
    PimSheetPresentation {
        objectName: "composePresentation"
        presented: rules.composing
        onDismissed: rules.composing = false
        sheet: Component {
            // A publication tells rules.shared() after the model has
            // reloaded the feed.
            PimComposeSheet {
                app: feed.app
                community: feed.model
                presenter: rules
            }
        }
    }
    PimSheetPresentation {
        objectName: "commentsPresentation"
        presented: rules.commentsPostID !== ""
        onDismissed: rules.commentsClosed()
        sheet: Component {
            PimCommentsSheet {
                app: feed.app
                community: feed.model
                photos: feed.photos
                post: rules.comments
            }
        }
    }
    PimSheetPresentation {
        objectName: "feedReportPresentation"
        presented: rules.reportingPostID !== ""
        onDismissed: rules.reporting = null
        sheet: Component {
            PimReportSheet {
                app: feed.app
                postID: rules.reportingPostID
            }
        }
    }
    PimAlert {
        objectName: "deletePostConfirmation"
        presented: rules.deleting != null
        confirmation: true
        title: feed.texts.deleteTitle
        PimAlertButton {
            text: feed.texts.deleteButton
            role: PimAlertButton.Destructive
            onTriggered: rules.confirmDeletion()
        }
        PimAlertButton { text: "Отмена"; role: PimAlertButton.Cancel }
        onDismissed: rules.deleting = null
    }
}
