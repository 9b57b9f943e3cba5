import QtQuick
import Quillmere

// The support chat over the main window's root: shown while the app's
// support navigation asks for it (a connection check that ended, a click on
// a support notification), and the unread-reply poll, which runs while this
// is shown. The main window places one over its root content:
//
//     SupportPresentation { app: window.app }
Item {
    id: presentation

    required property AppContext app

    visible: false
    width: 0
    height: 0

    PimSheetPresentation {
        objectName: "supportPresentation"
        presented: presentation.app.support.presented
        onDismissed: presentation.app.support.presented = false
        sheet: Component {
            PimSupportChat { app: presentation.app }
        }
    }

    Component.onCompleted: app.supportNotifications.start()
    Component.onDestruction: app.supportNotifications.stop()
}
