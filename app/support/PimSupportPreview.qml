import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the support chat for developers (the screenshot tool's
// "support…" screens): the chat sheet alone at its own size, not started,
// so the tool fills it with sample messages, pictures or an error.
Window {
    id: preview

    required property AppContext app
    readonly property PimSupportChatModel chat: sheet.model

    width: 620
    height: 760
    color: PimPalette.cream
    visible: true

    PimSupportChat {
        id: sheet

        anchors.fill: parent
        app: preview.app
        autoStart: false
    }
}
