import QtQuick
import QtQuick.Shapes
import Quillmere

// The paw print, the app's emblem: four toes and the pad, all in `color`,
// drawn in a box of aspect 1.08 fitted and centred in the space it is given
// (letter-boxed, never stretched). PawGeometry places every part. It is
// decoration, hidden from accessibility.
Item {
    id: mark

    property color color
    readonly property rect box: PawGeometry.markBoxIn(Qt.rect(0, 0, width, height))

    Accessible.ignored: true
    // Smooth edges with OpenGL as well, whatever the window's multisampling.
    layer.enabled: true
    layer.samples: 4
    layer.smooth: true

    Repeater {
        model: PawGeometry.toeFramesIn(mark.box)

        Shape {
            id: toe

            required property var modelData

            x: modelData.x
            y: modelData.y
            width: modelData.width
            height: modelData.height
            rotation: modelData.rotation

            ShapePath {
                fillColor: mark.color
                strokeColor: "transparent"
                fillRule: ShapePath.WindingFill
                PathAngleArc {
                    centerX: toe.width / 2
                    centerY: toe.height / 2
                    radiusX: toe.width / 2
                    radiusY: toe.height / 2
                    startAngle: 0
                    sweepAngle: 360
                }
            }
        }
    }

    // Last, so the pad lies over the toes.
    PawPad {
        readonly property rect frame: PawGeometry.padFrameIn(mark.box)

        x: frame.x
        y: frame.y
        width: frame.width
        height: frame.height
        color: mark.color
    }
}
