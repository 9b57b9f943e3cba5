import QtQuick
import QtQuick.Templates as T
import Quillmere

// The app's primary action: a centred label, semibold body text, wrapped to
// the width given and never cut in height, on a filled capsule at least 44
// points high. White on pine when enabled, pine on sage when disabled. While
// pressed an enabled button drops to 0.82 opacity at once (no animation); a
// disabled one does not dim. Only the capsule takes presses.
T.Button {
    id: control

    font: PimFonts.bodySemibold
    leftPadding: 20
    rightPadding: 20
    topPadding: 12
    bottomPadding: 12
    implicitWidth: implicitContentWidth + leftPadding + rightPadding
    implicitHeight: Math.max(44, implicitContentHeight + topPadding + bottomPadding)
    opacity: control.pressed && control.enabled ? 0.82 : 1.0
    containmentMask: capsule

    contentItem: Text {
        text: control.text
        font: control.font
        color: control.enabled ? "white" : PimPalette.pine
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        wrapMode: Text.Wrap
    }

    background: PimCapsule {
        id: capsule
        color: control.enabled ? PimPalette.pine : PimPalette.sage
    }

    Accessible.name: text
}
