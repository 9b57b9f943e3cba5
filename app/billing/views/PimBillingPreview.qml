import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the device-link sheets and the bonus page for developers (the
// screenshot tool's "device-link…" and "bonuses…" screens): one of them at
// its own size, in a sample state, without a service. `screen` names it:
// "device-link-<state>", "device-link-owner" or "bonuses-<state>".
Window {
    id: root

    required property AppContext app
    property string screen

    width: 480
    height: 700
    color: PimPalette.cream
    visible: true

    Loader {
        anchors.fill: parent
        active: root.screen.length > 0
        sourceComponent: root.screen === "device-link-owner" ? owner
                       : root.screen.startsWith("device-link-") ? link : bonuses
    }
    Component {
        id: link
        PimDeviceLinkQR {
            app: null
            preview: root.screen.slice("device-link-".length)
        }
    }
    Component {
        id: owner
        PimDeviceLinkOwner {}
    }
    Component {
        id: bonuses
        PimSheet {
            title: "Бонусы"
            PimBonusView {
                x: 24
                width: parent.width - 48
                app: null
                preview: root.screen.slice("bonuses-".length)
            }
        }
    }
}
