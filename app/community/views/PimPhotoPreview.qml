import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the community's photo views for developers (the screenshot
// tool's "photos" screen): a post photo loading, loaded and failed, a wide
// photo at its own ratio, and avatars with their picture, a letter and "К".
// The tool's remote photos hold the pictures in the photo cache.
Window {
    id: preview

    required property PimRemotePhotos photos

    width: 480
    height: 640
    color: PimPalette.cream
    visible: true

    Column {
        x: 20
        y: 20
        width: preview.width - 40
        spacing: 20

        Row {
            spacing: 10

            Repeater {
                model: ["loading", "loaded", "failed"]

                PimRemoteImage {
                    required property string modelData

                    width: 140
                    photos: preview.photos
                    postID: modelData
                    asset: ""
                }
            }
        }
        PimRemoteImage {
            width: parent.width
            photos: preview.photos
            postID: "wide"
            asset: ""
        }
        Row {
            spacing: 16

            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: preview.photos
                avatar: "preview_avatar_0001"
                name: "Мурка"
                size: 80
            }
            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: preview.photos
                avatar: "preview_avatar_0001"
                name: "Мурка"
                size: 36
            }
            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: preview.photos
                name: "мурка"
                size: 58
            }
            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: preview.photos
                avatar: "short"
                name: "Барсик"
                size: 36
            }
            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: preview.photos
                name: ""
                size: 28
            }
        }
    }
}
