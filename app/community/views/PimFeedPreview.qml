import QtQuick
import QtQuick.Window
import Quillmere

// The screenshot tool's window for the feed's pictures: the feed over the
// app's community model, which the tool fills with samples, its photos from
// the tool's photo source, and nothing asked of the service.
Window {
    id: root

    required property AppContext app
    required property PimRemotePhotos photos
    // "feed", "feed-empty", "feed-error", "feed-recovering" or "feed-menu".
    property string screen: "feed"
    readonly property Item feed: view

    width: 480
    height: 780
    visible: true
    color: PimPalette.cream
    title: "Квиллмир"

    PimCommunityView {
        id: view

        anchors.fill: parent
        model: root.app.communityModel
        app: root.app
        photos: root.photos
        recovering: root.screen === "feed-recovering"
        loads: false
    }
}
