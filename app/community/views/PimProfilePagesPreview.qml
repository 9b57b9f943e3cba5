import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the profile sheet's editor, help, account and devices pages
// for developers (the screenshot tool's "profile-…" screens), in the sheet's
// chrome, without a service: `screen` names the page and its state
// ("profile-edit", "profile-edit-failed", "profile-edit-uploading",
// "profile-help", "profile-account", "profile-devices"). The sheet around
// the pages is a stand-in that offers every account action.
Window {
    id: root

    required property AppContext app
    property string screen
    readonly property bool editing: screen.startsWith("profile-edit")

    width: 480
    height: 700
    color: PimPalette.cream
    visible: true

    onScreenChanged: if (screen.startsWith("profile-edit")) standIn.editor.preview(screen === "profile-edit" ? "loaded" : screen.slice(13))

    QtObject {
        id: standIn

        property PimProfileEditor editor: PimProfileEditor {
            model: root.app.communityModel
            photos: root.app.photos
        }
        property var model: root.app.communityModel
        property var billing: root.app.billing
        property AppContext app: root.app
        property bool hasLogin: true
        property bool hasDelete: true
        property bool linkingDevice: false
        function requestLogin() {}
        function requestDelete() {}
        function askDeleteAvatar() {}
        function askRevoke(device) {}
        function openUrl(url) {}
    }

    PimSheet {
        anchors.fill: parent
        title: root.editing ? "Редактирование профиля"
             : root.screen === "profile-help" ? "Помощь и документы"
             : root.screen === "profile-account" ? "Настройки аккаунта" : "Устройства"

        Column {
            x: 24
            width: parent.width - 48
            bottomPadding: 24
            spacing: 16

            Loader {
                width: parent.width
                sourceComponent: root.editing ? edit
                               : root.screen === "profile-help" ? help
                               : root.screen === "profile-account" ? account
                               : root.screen === "profile-devices" ? devices : null
            }
            Text {
                visible: standIn.editor.hasError
                width: parent.width
                text: standIn.editor.error
                font: PimFonts.footnote
                color: PimPalette.systemRed
                wrapMode: Text.Wrap
            }
        }
    }
    Component { id: edit; PimProfileEditPage { sheet: standIn } }
    Component { id: help; PimProfileHelpPage { sheet: standIn } }
    Component { id: account; PimProfileAccountPage { sheet: standIn } }
    Component { id: devices; PimProfileDevicesPage { sheet: standIn } }
}
