import QtQuick
import Quillmere

// The consent gate: the consent screen until the user agrees to the
// processing of VPN data, the home screen from then on. Agreeing stores the
// agreed value, and the gate switches at once. Each time the home screen is
// put on screen it starts the model's start-up step.
Item {
    id: gate

    required property VPNModel model
    required property AppStorage consent
    // The app's objects, handed to the home screen.
    property AppContext app: null
    readonly property bool agreed: consent.value === ConsentRecord.agreedValue

    Loader {
        anchors.fill: parent
        sourceComponent: gate.agreed ? homeScreen : consentScreen
    }

    Component {
        id: homeScreen

        PimHomeView {
            model: gate.model
            app: gate.app
            Component.onCompleted: gate.model.startLoadSavedState()
        }
    }

    Component {
        id: consentScreen

        VPNDataConsentView {
            onAccept: gate.consent.value = ConsentRecord.agreedValue
        }
    }
}
