import QtQuick
import QtQuick.Window
import Quillmere

// A round avatar `size` points across: the avatar's picture once it has
// arrived, until then the first letter of the name (or "К") in pine on a
// sage disc. The rules live in PimAvatarLoader.
Item {
    id: root

    required property PimRemotePhotos photos
    property string avatar: ""
    property string name: ""
    property real size: 36
    readonly property alias loader: loader

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    PimAvatarLoader {
        id: loader

        photos: root.photos
        avatar: root.avatar
        name: root.name
        targetSize: Qt.size(Math.ceil(root.size * Screen.devicePixelRatio), Math.ceil(root.size * Screen.devicePixelRatio))
    }

    Rectangle {
        anchors.fill: parent
        radius: width / 2
        color: PimPalette.sage
    }
    Text {
        objectName: "avatarInitial"
        anchors.centerIn: parent
        visible: !photo.visible
        text: loader.initial
        color: PimPalette.pine
        font.family: PimFonts.sansFamily
        font.pixelSize: Math.max(1, root.size * 0.4)
        font.weight: Font.DemiBold
    }
    PimPhotoItem {
        id: photo

        objectName: "avatarPhoto"
        anchors.fill: parent
        stretch: true
        image: loader.image
        visible: loader.hasImage
    }

    Accessible.role: Accessible.Graphic
    Accessible.name: loader.accessibleName
}
