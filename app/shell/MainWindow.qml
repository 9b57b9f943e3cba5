import QtQuick
import QtQuick.Window
import Quillmere

// The main window ("main"): its root is the consent gate over the consent
// stored in the user defaults, with the support chat presented over it.
// `app` holds the objects every screen shares.
// Closing it hides the app and keeps it with its screens; Ctrl+0 brings it
// forward, Ctrl+Q quits through the app's quit gate.
Window {
    id: window

    required property AppContext app
    readonly property VPNModel model: app.model

    objectName: "main"
    title: "Квиллмир"
    width: 480
    height: 780
    minimumWidth: 440
    minimumHeight: 700
    color: PimPalette.cream
    visible: true

    onClosing: (close) => {
        close.accepted = false
        window.app.shell.hideApp()
    }
    Component.onCompleted: window.app.shell.attachMainWindow(window)

    Shortcut {
        sequences: [StandardKey.Close]
        onActivated: window.close()
    }
    Shortcut {
        // "Показать Квиллмир"
        sequence: "Ctrl+0"
        onActivated: window.app.shell.showMainWindow()
    }
    Shortcut {
        sequences: [StandardKey.Quit]
        onActivated: window.app.shell.requestQuit()
    }

    AppStorage {
        id: consent
        model: window.model
        key: ConsentRecord.key
    }

    PimConsentGate {
        anchors.fill: parent
        model: window.model
        app: window.app
        consent: consent
    }

    // The support chat whenever the app asks for it, and the unread poll.
    SupportPresentation {
        app: window.app
    }

    // The update engine's own window, when the app has an engine with one.
    Loader {
        active: window.app.updateWindow !== null
        sourceComponent: UpdateWindowView {
            presenter: window.app.updateWindow
        }
    }

    // The alerts C++ code asks for (the updater, the shell), over everything.
    PimPresentedAlerts {
        presenter: window.app.alerts
    }
}
