import QtQuick
import QtQuick.Templates as T
import Quillmere

// The place of the profile sheet until it is built: its account entries,
// each one the profile's callback on the home screen's presenter.
PimSheet {
    id: profile

    required property PimHomePresenter presenter
    required property VPNModel model

    title: "Профиль"
    desktopWidth: 480
    implicitHeight: 460

    component Entry: T.Button {
        id: entry

        property bool destructive: false

        width: parent ? parent.width : implicitWidth
        padding: 14
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        opacity: pressed ? 0.82 : 1.0
        contentItem: Text {
            text: entry.text
            font: PimFonts.body
            color: entry.destructive ? PimPalette.systemRed : PimPalette.pine
        }
        background: Rectangle { radius: 12; color: "white" }
        Accessible.name: text
    }

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 8
        bottomPadding: 24
        spacing: 10

        Text {
            objectName: "profileActionError"
            width: parent.width
            visible: text !== ""
            text: profile.model.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        Entry {
            objectName: "profileLogin"
            visible: profile.presenter.offersLogin
            text: "Войти в аккаунт"
            onClicked: profile.presenter.profileLogin()
        }
        Entry {
            objectName: "profileBilling"
            text: "Тарифы"
            onClicked: profile.presenter.profileBilling()
        }
        Entry {
            objectName: "profileConnection"
            text: "Подключение"
            onClicked: profile.presenter.profileConnection()
        }
        Entry {
            objectName: "profileDisconnect"
            visible: profile.model.connected
            text: "Отключить VPN"
            onClicked: profile.presenter.profileDisconnect()
        }
        Entry {
            objectName: "profileSignOut"
            visible: !isNaN(profile.model.accessExpiresAt.getTime())
            enabled: !profile.model.busy
            text: "Выйти из аккаунта"
            onClicked: profile.presenter.profileSignOut()
        }
        Entry {
            objectName: "profileDelete"
            visible: !isNaN(profile.model.accessExpiresAt.getTime()) && !profile.presenter.offersLogin
            destructive: true
            text: "Удалить аккаунт"
            onClicked: profile.presenter.profileDelete()
        }
    }
}
