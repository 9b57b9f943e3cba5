import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The profile sheet's main menu: the profile card, the plan card (from the
// home screen only), the account's load error, the rows to the sheet's
// pages and the home screen's screens, the diagnostics switch, sign-out and
// the version line. Every text comes from PimProfileMenu.
Column {
    id: menu

    // The sheet (PimProfileSheet) whose menu this is.
    property var sheet
    readonly property PimProfileMenu rules: presenter
    readonly property var texts: presenter.texts
    readonly property var billing: sheet ? sheet.billing : null

    objectName: "profileMenu"
    spacing: 16

    PimProfileMenu {
        id: presenter
        sheet: menu.sheet
        webHost: ProductSite.webHost
    }

    // The profile card: the editor.
    T.Button {
        id: card

        objectName: "profileCard"
        width: parent.width
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 18
        opacity: pressed ? 0.82 : 1.0
        Accessible.name: menu.texts.profileCard
        onClicked: menu.sheet.openEditor()

        contentItem: Row {
            spacing: 14

            PimAvatarView {
                anchors.verticalCenter: parent.verticalCenter
                photos: menu.sheet.model.remotePhotos
                avatar: menu.sheet.model.profile.avatar ?? ""
                name: menu.sheet.model.profile.displayName ?? ""
                size: 58
            }
            Column {
                anchors.verticalCenter: parent.verticalCenter
                width: card.availableWidth - 58 - 14 - 2 * 14
                spacing: 4

                Text {
                    objectName: "profileName"
                    width: parent.width
                    text: presenter.profileName
                    font: PimFonts.headline
                    color: PimPalette.pine
                    elide: Text.ElideRight
                }
                Text {
                    objectName: "profileLines"
                    width: parent.width
                    text: presenter.profileLines
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 10
                    color: PimPalette.moss
                    wrapMode: Text.Wrap
                }
            }
            PimSymbol {
                anchors.verticalCenter: parent.verticalCenter
                name: "chevron.right"
                color: PimPalette.pine
                size: 14
            }
        }
        background: Rectangle {
            radius: 22
            color: "white"
        }
    }

    // The plan card: the home screen's tariff sheet.
    T.Button {
        id: plan

        objectName: "planCard"
        visible: menu.sheet.hasBilling
        width: parent.width
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 20
        opacity: pressed ? 0.82 : 1.0
        Accessible.name: menu.texts.planFoot
        onClicked: menu.sheet.requestBilling()

        contentItem: Column {
            spacing: 14

            Item {
                width: parent.width
                height: Math.max(planHead.implicitHeight, planBadge.implicitHeight)

                Text {
                    id: planHead
                    anchors.verticalCenter: parent.verticalCenter
                    text: menu.texts.planHead
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: PimPalette.cream
                }
                Text {
                    id: planBadge
                    objectName: "planBadge"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: presenter.planBadge
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: PimPalette.cream
                }
            }
            Text {
                objectName: "planTitle"
                width: parent.width
                text: presenter.planTitle
                font.family: PimFonts.sansFamily
                font.pixelSize: 17
                font.bold: true
                color: PimPalette.cream
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "planUsage"
                visible: presenter.planUsage !== ""
                width: parent.width
                text: presenter.planUsage
                font: PimFonts.subheadline
                color: PimPalette.cream
                wrapMode: Text.Wrap
            }
            Rectangle {
                objectName: "planBar"
                visible: presenter.planShowsBar
                width: parent.width
                height: 6
                radius: 3
                color: Qt.rgba(1, 1, 1, 0.22)

                Rectangle {
                    objectName: "planBarFill"
                    width: parent.width * Math.min(Math.max(presenter.planBarValue / presenter.planBarTotal, 0), 1)
                    height: parent.height
                    radius: 3
                    color: PimPalette.coral
                }
            }
            Item {
                width: parent.width
                height: planFoot.implicitHeight

                Text {
                    id: planFoot
                    anchors.verticalCenter: parent.verticalCenter
                    text: menu.texts.planFoot
                    font: PimFonts.subheadlineBold
                    color: PimPalette.cream
                }
                PimSymbol {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.right"
                    color: PimPalette.cream
                    size: 12
                }
            }
        }
        background: Rectangle {
            radius: 22
            color: PimPalette.pine
        }
    }

    // The account's load error, with its retry (never disabled: a load
    // returns at once while the store is busy).
    Column {
        objectName: "billingError"
        visible: menu.billing && menu.billing.error !== ""
        width: parent.width
        spacing: 8

        Text {
            objectName: "billingErrorText"
            width: parent.width
            text: menu.billing ? menu.billing.error : ""
            font.family: PimFonts.sansFamily
            font.pixelSize: 10
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        PimBorderedButton {
            objectName: "retryBillingLoad"
            text: menu.texts.retryLoad
            onClicked: menu.billing.startLoadAccount()
        }
    }

    PimMenuRow {
        objectName: "bonusesRow"
        width: parent.width
        title: menu.texts.bonuses
        detail: menu.texts.bonusesDetail
        symbol: "gift"
        onClicked: menu.sheet.showPage("bonuses")
    }
    PimMenuRow {
        objectName: "devicesRow"
        width: parent.width
        title: menu.texts.devices
        detail: presenter.devicesDetail
        symbol: "laptopcomputer.and.iphone"
        onClicked: menu.sheet.showPage("devices")
    }
    PimMenuRow {
        objectName: "connectionRow"
        visible: menu.sheet.hasConnection
        width: parent.width
        title: menu.texts.connection
        detail: menu.texts.connectionDetail
        symbol: "globe"
        onClicked: menu.sheet.requestConnection()
    }
    PimMenuRow {
        objectName: "extensionRow"
        width: parent.width
        title: menu.texts.extension
        detail: menu.texts.extensionDetail
        symbol: "puzzlepiece.extension"
        onClicked: presenter.openBrowserExtensionPage()
    }
    PimMenuRow {
        objectName: "notificationsRow"
        width: parent.width
        title: menu.texts.notifications
        detail: menu.texts.notificationsDetail
        symbol: "bell"
        onClicked: menu.sheet.showPage("notifications")
    }
    PimMenuRow {
        objectName: "helpRow"
        width: parent.width
        title: menu.texts.help
        symbol: "questionmark.circle"
        onClicked: menu.sheet.showPage("help")
    }

    // The diagnostics switch: turning it on asks first (the sheet's
    // confirmation); what the consent store took is what it shows.
    Rectangle {
        objectName: "diagnosticsBlock"
        width: parent.width
        height: diagnostics.implicitHeight + 36
        radius: 18
        color: "white"

        Column {
            id: diagnostics

            x: 18
            y: 18
            width: parent.width - 36
            spacing: 8

            Item {
                width: parent.width
                height: Math.max(consentTitle.implicitHeight, consentSwitch.implicitHeight)

                Text {
                    id: consentTitle
                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - consentSwitch.width - 12
                    text: menu.texts.diagnostics
                    font: PimFonts.bodySemibold
                    color: PimPalette.pine
                    wrapMode: Text.Wrap
                }
                Switch {
                    id: consentSwitch

                    objectName: "diagnosticsSwitch"
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    padding: 0
                    checked: menu.sheet.diagnosticConsent
                    Accessible.name: menu.texts.diagnostics
                    onToggled: {
                        menu.sheet.switchDiagnostics(checked)
                        checked = Qt.binding(() => menu.sheet.diagnosticConsent)
                    }
                }
            }
            Text {
                width: parent.width
                text: menu.texts.diagnosticsText
                font.family: PimFonts.sansFamily
                font.pixelSize: 10
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
    }

    PimMenuRow {
        objectName: "accountRow"
        width: parent.width
        title: menu.texts.account
        detail: menu.texts.accountDetail
        symbol: "gearshape"
        onClicked: menu.sheet.showPage("account")
    }

    Column {
        visible: menu.sheet.hasSignOut
        width: parent.width
        spacing: 2

        T.Button {
            id: signOut

            objectName: "signOutButton"
            topPadding: 12
            bottomPadding: 12
            implicitWidth: implicitContentWidth + leftPadding + rightPadding
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            opacity: pressed ? 0.82 : 1.0
            text: menu.texts.signOut
            Accessible.name: text
            onClicked: menu.sheet.confirmSignOut = true
            contentItem: Row {
                spacing: 6
                PimSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: "rectangle.portrait.and.arrow.right"
                    color: PimPalette.coral
                    size: 13
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: signOut.text
                    font: PimFonts.subheadlineBold
                    color: PimPalette.coral
                }
            }
            background: null
        }
        Text {
            text: menu.texts.signOutNote
            font.family: PimFonts.sansFamily
            font.pixelSize: 10
            color: PimPalette.moss
        }
    }

    Text {
        objectName: "versionLine"
        width: parent.width
        topPadding: 12
        horizontalAlignment: Text.AlignHCenter
        text: presenter.versionLine
        font.family: PimFonts.sansFamily
        font.pixelSize: 10
        color: PimPalette.moss
    }
}
