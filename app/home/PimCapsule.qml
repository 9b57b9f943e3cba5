import QtQuick
import QtQuick.Shapes

// A filled capsule: a rectangle whose short sides are half circles. It also
// answers containment by its outline, so as a button's containment mask it
// makes only the capsule pressable, not the corners around it.
Shape {
    id: capsule

    property color color
    readonly property real radius: Math.min(width, height) / 2

    containsMode: Shape.FillContains
    // Smooth edges with OpenGL as well, whatever the window's multisampling.
    // The software renderer smooths shapes itself, and its layer would keep
    // an old colour after the capsule's colour changes (a button enabled).
    layer.enabled: GraphicsInfo.api !== GraphicsInfo.Software
    layer.samples: 4
    layer.smooth: true

    ShapePath {
        fillColor: capsule.color
        strokeColor: "transparent"
        startX: capsule.radius
        startY: 0
        PathLine { x: capsule.width - capsule.radius; y: 0 }
        PathArc { x: capsule.width; y: capsule.radius; radiusX: capsule.radius; radiusY: capsule.radius }
        PathLine { x: capsule.width; y: capsule.height - capsule.radius }
        PathArc { x: capsule.width - capsule.radius; y: capsule.height; radiusX: capsule.radius; radiusY: capsule.radius }
        PathLine { x: capsule.radius; y: capsule.height }
        PathArc { x: 0; y: capsule.height - capsule.radius; radiusX: capsule.radius; radiusY: capsule.radius }
        PathLine { x: 0; y: capsule.radius }
        PathArc { x: capsule.radius; y: 0; radiusX: capsule.radius; radiusY: capsule.radius }
    }
}
