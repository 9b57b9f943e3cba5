import QtQuick
import QtQuick.Templates as T
import Quillmere

// The profile sheet: the main menu and its pages in one sheet, titled by the
// page shown, each page but the menu under a back button, with the sheet's
// two error lines under every page; over it the device-link sheet and the
// four confirmations. The rules live in PimProfileSheet (`sheet`), which the
// pages bind to.
//
// The home screen gives its presenter (`homePresenter`: all eight account actions)
// and its connection model's error; the feed gives neither, and the sheet
// opens on the editor.
PimSheet {
    id: view

    required property AppContext app
    // The presenter's community model: the app's unless given.
    property PimCommunityModel model: app ? app.communityModel : null
    property PimHomePresenter homePresenter: null
    property string actionError
    // Whether the sheet loads the profile and the account when it opens (the
    // screenshot tool's samples do not).
    property bool loads: true
    readonly property PimProfileSheet sheet: rules
    readonly property var texts: rules.texts

    title: rules.pageTitle
    desktopWidth: 480

    PimProfileSheet {
        id: rules
        app: view.app
        model: view.model
        billing: view.app ? view.app.billing : null
        home: view.homePresenter
        actionError: view.actionError
    }
    Component.onCompleted: if (loads) rules.open()

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 8
        bottomPadding: 24
        spacing: 16

        T.Button {
            id: back

            objectName: "profileBack"
            visible: rules.page !== "profile"
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            opacity: pressed ? 0.82 : 1.0
            text: view.texts.back
            Accessible.name: text
            onClicked: rules.showPage("profile")
            contentItem: Row {
                spacing: 5
                PimSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.left"
                    color: PimPalette.pine
                    size: 12
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: back.text
                    font: PimFonts.body
                    color: PimPalette.pine
                }
            }
            background: null
        }

        Loader {
            id: page

            objectName: "profilePage"
            width: parent.width
            sourceComponent: {
                switch (rules.shownPage) {
                case "edit": return editPage
                case "help": return helpPage
                case "account": return accountPage
                case "devices": return devicesPage
                case "notifications": return notificationsPage
                case "bonuses": return bonusesPage
                default: return mainMenu
                }
            }
        }

        Text {
            objectName: "profileError"
            visible: text !== ""
            width: parent.width
            text: rules.editor.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "profileActionError"
            visible: text !== ""
            width: parent.width
            text: rules.actionError
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
    }

    Component {
        id: mainMenu
        PimProfileMainMenu { sheet: view.sheet }
    }
    // The editor and the account pages are shown by their own views once
    // they are built.
    Component {
        id: editPage
        PimProfileEditPage { objectName: "editPage"; sheet: view.sheet }
    }
    Component {
        id: helpPage
        PimProfileHelpPage { objectName: "helpPage"; sheet: view.sheet }
    }
    Component {
        id: accountPage
        PimProfileAccountPage { objectName: "accountPage"; sheet: view.sheet }
    }
    Component {
        id: devicesPage
        PimProfileDevicesPage { objectName: "devicesPage"; sheet: view.sheet }
    }
    Component {
        id: notificationsPage
        Column {
            objectName: "notificationsPage"
            spacing: 16

            PimPushStatus {
                width: parent.width
                app: view.app
            }
            Text {
                objectName: "notificationsText"
                width: parent.width
                text: view.texts.notificationsText
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            PimMenuRow {
                objectName: "allowNotificationsRow"
                visible: rules.hasNotifications
                width: parent.width
                title: view.texts.allowNotifications
                symbol: "bell"
                onClicked: rules.requestNotifications()
            }
        }
    }
    Component {
        id: bonusesPage
        PimBonusView { app: view.app }
    }

    PimSheetPresentation {
        objectName: "profileDeviceLinkPresentation"
        presented: rules.linkingDevice
        onDismissed: rules.linkingDevice = false
        sheet: Component {
            PimDeviceLinkOwner { objectName: "profileDeviceLinkSheet" }
        }
    }

    PimAlert {
        objectName: "diagnosticsConfirmation"
        presented: rules.confirmDiagnostics
        title: view.texts.diagnosticsTitle
        message: view.texts.diagnosticsMessage
        PimAlertButton { text: view.texts.cancel; role: PimAlertButton.Cancel }
        PimAlertButton { text: view.texts.diagnosticsAgree; onTriggered: rules.enableDiagnostics() }
        onDismissed: rules.confirmDiagnostics = false
    }
    PimAlert {
        objectName: "avatarDeleteConfirmation"
        presented: rules.confirmAvatarDelete
        title: view.texts.avatarDeleteTitle
        PimAlertButton { text: view.texts.cancel; role: PimAlertButton.Cancel }
        PimAlertButton {
            text: view.texts.avatarDelete
            role: PimAlertButton.Destructive
            onTriggered: rules.deleteAvatar()
        }
        onDismissed: rules.confirmAvatarDelete = false
    }
    PimAlert {
        objectName: "signOutConfirmation"
        presented: rules.confirmSignOut
        title: view.texts.signOutTitle
        message: view.texts.signOutMessage
        PimAlertButton { text: view.texts.cancel; role: PimAlertButton.Cancel }
        PimAlertButton {
            text: view.texts.signOut
            role: PimAlertButton.Destructive
            onTriggered: rules.signOut()
        }
        onDismissed: rules.confirmSignOut = false
    }
    PimAlert {
        objectName: "revokeConfirmation"
        presented: rules.revokeDevice !== undefined && rules.revokeDevice !== null
        title: view.texts.revokeTitle
        message: view.texts.revokeMessage
        PimAlertButton { text: view.texts.cancel; role: PimAlertButton.Cancel }
        PimAlertButton {
            text: view.texts.revoke
            role: PimAlertButton.Destructive
            onTriggered: rules.revokeSelectedDevice()
        }
        onDismissed: rules.revokeDismissed()
    }
}
