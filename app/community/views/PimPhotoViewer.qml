import QtQuick
import QtQuick.Templates as T
import QtQuick.Window
import Quillmere

// One post's photo alone on black, in a window of its own (PimPhotoWindows
// opens it full screen): the cat's name and the close button at the top;
// a pinch zooms from 1 to 6, a double click toggles 2.5, a drag moves the
// zoomed photo within its margin. The zoom's rules are PimPhotoViewerState's.
Window {
    id: viewer

    required property string postID
    required property string asset
    required property string name
    required property PimRemotePhotos photos
    readonly property PimPhotoViewerState zoom: state

    objectName: "photoViewer"
    title: name
    color: "black"
    width: 1000
    height: 720

    PimPhotoViewerState {
        id: state
        viewSize: Qt.size(stage.width, stage.height)
    }

    Item {
        id: stage

        anchors.fill: parent
        clip: true

        Item {
            id: frame

            objectName: "photoViewerPhoto"
            anchors.centerIn: parent
            width: Math.min(stage.width, stage.height * photo.loader.ratio)
            height: width / photo.loader.ratio
            scale: state.shownZoom
            transform: Translate { x: state.shownOffset.x; y: state.shownOffset.y }

            PimRemoteImage {
                id: photo

                anchors.fill: parent
                photos: viewer.photos
                postID: viewer.postID
                asset: viewer.asset
                // Sharp when zoomed: the photo at its own size.
                decodeScale: 6
            }

            Accessible.role: Accessible.Graphic
            Accessible.name: PimPostCardTexts.photoLabel(viewer.name)
            // "Увеличить", "Уменьшить" and "Сбросить масштаб".
            Accessible.onIncreaseAction: state.zoomIn()
            Accessible.onDecreaseAction: state.zoomOut()
            Accessible.onPressAction: state.reset()
        }

        // A double click toggles the zoom; the pinch and the drag go to the
        // handlers, which take over from the clicks once they move.
        MouseArea {
            objectName: "photoViewerClicks"
            anchors.fill: parent
            onDoubleClicked: state.doubleClick()

            PinchHandler {
                target: null
                onActiveScaleChanged: if (active) state.magnification = activeScale
                onActiveChanged: if (!active) state.pinchEnded(activeScale)
            }
            DragHandler {
                target: null
                dragThreshold: state.dragThreshold
                onTranslationChanged: if (active) state.drag = Qt.point(translation.x, translation.y)
                onActiveChanged: if (!active) state.dragEnded(Qt.point(translation.x, translation.y))
            }
        }
    }

    // --- Controls ---
    Item {
        anchors.fill: parent
        anchors.margins: 20

        Text {
            objectName: "photoViewerName"
            anchors.left: parent.left
            anchors.right: closeButton.left
            anchors.rightMargin: 12
            anchors.verticalCenter: closeButton.verticalCenter
            text: viewer.name
            font: PimFonts.headline
            color: "white"
            elide: Text.ElideRight
        }
        T.Button {
            id: closeButton

            objectName: "photoViewerClose"
            anchors.right: parent.right
            width: 12 + 16 + 12
            height: width
            onClicked: viewer.close()
            contentItem: Item {
                PimSymbol { anchors.centerIn: parent; name: "xmark"; color: "white"; size: 16 }
            }
            background: Rectangle {
                radius: width / 2
                color: Qt.rgba(0, 0, 0, closeButton.pressed ? 0.8 : 0.6)
            }
            Accessible.name: "Закрыть фотографию"
        }
    }

    Shortcut {
        sequence: "Escape"
        onActivated: viewer.close()
    }
}
