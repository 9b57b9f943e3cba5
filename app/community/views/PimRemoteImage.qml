import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import QtQuick.Window
import Quillmere

// The photo of a post on a sage ground, at the photo's aspect ratio within
// the space given (1 until a photo is known): the picture among the app's
// resources when the post names one, the loaded photo, the retry button after
// a failure, else a progress indicator. The rules live in PimRemoteImageLoader.
Item {
    id: root

    required property PimRemotePhotos photos
    required property string postID
    required property string asset
    // The photo is decoded for this many times its shown width (never past
    // its own size): the photo viewer zooms in up to 6 times.
    property real decodeScale: 1
    readonly property alias loader: loader

    implicitWidth: 320
    implicitHeight: width > 0 ? width / loader.ratio : implicitWidth / loader.ratio

    PimRemoteImageLoader {
        id: loader

        photos: root.photos
        postID: root.postID
        asset: root.asset
        targetSize: Qt.size(Math.ceil(root.width * Screen.devicePixelRatio * root.decodeScale), 0)
    }

    Rectangle {
        id: frame

        objectName: "remoteImageFrame"
        anchors.centerIn: parent
        width: Math.min(root.width, root.height * loader.ratio)
        height: width / loader.ratio
        color: PimPalette.sage
        clip: true

        Image {
            anchors.fill: parent
            visible: loader.content === PimRemoteImageLoader.Asset
            source: loader.assetSource
            fillMode: Image.PreserveAspectFit
            asynchronous: true
            sourceSize: Qt.size(Math.ceil(width * Screen.devicePixelRatio), 0)
        }
        PimPhotoItem {
            objectName: "remoteImagePhoto"
            anchors.fill: parent
            visible: loader.content === PimRemoteImageLoader.Photo
            image: loader.image
        }
        T.Button {
            id: retryButton

            objectName: "remoteImageRetry"
            anchors.centerIn: parent
            visible: loader.content === PimRemoteImageLoader.Retry
            text: loader.retryText
            font: PimFonts.footnote
            padding: 8
            // A narrow photo wraps the title rather than cut it.
            width: Math.min(implicitContentWidth + leftPadding + rightPadding, frame.width - 16)
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            onClicked: loader.retryLoad()

            contentItem: Text {
                text: retryButton.text
                font: retryButton.font
                color: PimPalette.pine
                horizontalAlignment: Text.AlignHCenter
                verticalAlignment: Text.AlignVCenter
                wrapMode: Text.Wrap
            }
            background: Rectangle {
                radius: 6
                color: "white"
                opacity: retryButton.pressed ? 0.6 : 0.85
            }
            Accessible.name: text
        }
        BusyIndicator {
            objectName: "remoteImageProgress"
            anchors.centerIn: parent
            visible: loader.content === PimRemoteImageLoader.Progress
            running: visible
            implicitWidth: 28
            implicitHeight: 28
        }
    }
}
