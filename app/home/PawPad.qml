import QtQuick
import QtQuick.Shapes
import Quillmere

// The pad of the paw print, filled with `color`: one closed outline of six
// curves over the item's frame (PawGeometry.padOutline). It swells slightly
// past the frame and is not clipped.
Shape {
    id: pad

    property color color

    ShapePath {
        fillColor: pad.color
        strokeColor: "transparent"
        fillRule: ShapePath.WindingFill
        PathSvg { path: PawGeometry.padSvgPath(Qt.rect(0, 0, pad.width, pad.height)) }
    }
}
