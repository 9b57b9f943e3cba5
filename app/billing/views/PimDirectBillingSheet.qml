import QtQuick
import Quillmere

// The sheet "Тариф и подписки": a short summary of the account and the way to
// the personal web account page, where payments, renewals, devices and
// traffic are handled. Self-contained: it loads the account each time it is
// shown and keeps its own state. The rules are PimDirectBillingPresenter's.
PimSheet {
    id: sheet

    required property AppContext app
    readonly property PimDirectBillingPresenter presenter: rules

    objectName: "directBillingSheet"
    title: "Тариф и подписки"
    desktopWidth: 480

    PimDirectBillingPresenter {
        id: rules
        app: sheet.app
        webHost: ProductSite.webHost
    }
    Component.onCompleted: rules.load()

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 4
        bottomPadding: 24
        spacing: 20

        Column {
            objectName: "billingAccountSummary"
            visible: rules.showsAccount
            width: parent.width
            spacing: 6

            Text {
                text: "Твой доступ"
                font: PimFonts.headline
                color: PimPalette.pine
            }
            Text {
                objectName: "billingValidity"
                visible: text !== ""
                text: rules.validity
                font: PimFonts.subheadline
                color: PimPalette.pine
            }
            Text {
                objectName: "billingDevices"
                text: rules.devices
                font: PimFonts.subheadline
                color: PimPalette.pine
            }
        }
        Text {
            width: parent.width
            text: "Продлить доступ, добавить устройства и трафик можно в личном кабинете. Подписка общая для всех ваших устройств."
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        PimPrimaryButtonStyle {
            objectName: "billingOpenAccount"
            width: parent.width
            text: rules.buttonTitle
            enabled: !rules.opening
            onClicked: rules.openAccount()
        }
        Text {
            objectName: "billingError"
            visible: text !== ""
            width: parent.width
            text: rules.errorText
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
    }
}
