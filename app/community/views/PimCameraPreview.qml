import QtQuick
import QtQuick.Shapes
import QtMultimedia
import Quillmere

// The camera's live picture, letterboxed (never cropped) on black, with
// rounded corners: the desktop's video output for a real camera, or the
// painted frames of the stand-in camera (`painted`). `videoSink` is where
// the session puts the frames.
Item {
    id: preview

    property bool painted: false
    property real radius: 0
    // The colour around the picture, which the rounded corners show.
    property color backdrop: PimPalette.cream
    readonly property QtObject videoSink: painted ? frames.videoSink : video.videoSink

    Rectangle {
        anchors.fill: parent
        color: "black"
    }
    VideoOutput {
        id: video

        anchors.fill: parent
        visible: !preview.painted
        fillMode: VideoOutput.PreserveAspectFit
    }
    PimCameraFrames {
        id: frames

        objectName: "cameraFrames"
        anchors.fill: parent
        visible: preview.painted
    }

    // The corners outside the rounded rectangle, in the backdrop's colour: a
    // clip that works on every scene graph backend and over the video output.
    Shape {
        anchors.fill: parent
        visible: preview.radius > 0

        ShapePath {
            fillColor: preview.backdrop
            strokeColor: "transparent"
            fillRule: ShapePath.OddEvenFill

            startX: 0
            startY: 0
            PathLine { x: preview.width; y: 0 }
            PathLine { x: preview.width; y: preview.height }
            PathLine { x: 0; y: preview.height }
            PathLine { x: 0; y: 0 }
            PathMove { x: preview.radius; y: 0 }
            PathLine { x: preview.width - preview.radius; y: 0 }
            PathArc { x: preview.width; y: preview.radius; radiusX: preview.radius; radiusY: preview.radius }
            PathLine { x: preview.width; y: preview.height - preview.radius }
            PathArc { x: preview.width - preview.radius; y: preview.height; radiusX: preview.radius; radiusY: preview.radius }
            PathLine { x: preview.radius; y: preview.height }
            PathArc { x: 0; y: preview.height - preview.radius; radiusX: preview.radius; radiusY: preview.radius }
            PathLine { x: 0; y: preview.radius }
            PathArc { x: preview.radius; y: 0; radiusX: preview.radius; radiusY: preview.radius }
        }
    }
}
