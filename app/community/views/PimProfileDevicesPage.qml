import QtQuick
import Quillmere

// The profile sheet's page "devices": linking another device, the seats the
// account's devices take and one row per device not freed, each with
// "Отключить" (the sheet asks first and frees the seat); the billing store's
// failure at the foot. While the store works, no seat can be freed.
Column {
    id: page

    // The profile sheet: its billing store, the device link and the question.
    property var sheet
    readonly property var texts: pages.texts

    objectName: "profileDevicesPage"
    spacing: 14

    PimProfileAccountPages {
        id: pages

        billing: page.sheet ? page.sheet.billing : null
    }

    PimMenuRow {
        objectName: "devicesLink"
        width: page.width
        title: page.texts.linkDevice
        detail: page.texts.linkDeviceDetail
        symbol: "qrcode.viewfinder"
        onClicked: page.sheet.linkingDevice = true
    }
    Text {
        objectName: "devicesSeats"
        visible: pages.hasAccount
        text: pages.seatsText
        font: PimFonts.subheadline
        color: PimPalette.moss
    }
    Repeater {
        model: pages.hasAccount ? pages.devices : []

        Rectangle {
            required property var modelData

            objectName: "device-" + modelData.id
            width: page.width
            height: Math.max(lines.implicitHeight, revoke.implicitHeight) + 32
            radius: 18
            color: "white"

            Column {
                id: lines

                x: 16
                anchors.verticalCenter: parent.verticalCenter
                width: parent.width - 32 - revoke.width - 12
                spacing: 4

                Text {
                    width: parent.width
                    text: modelData.label
                    textFormat: Text.PlainText
                    font: PimFonts.headline
                    color: PimPalette.pine
                    elide: Text.ElideRight
                }
                Text {
                    width: parent.width
                    text: modelData.detail
                    textFormat: Text.PlainText
                    font: PimFonts.footnote
                    color: PimPalette.moss
                    wrapMode: Text.Wrap
                }
            }
            PimBorderedButton {
                id: revoke

                objectName: "deviceRevoke-" + modelData.id
                anchors.right: parent.right
                anchors.rightMargin: 16
                anchors.verticalCenter: parent.verticalCenter
                text: page.texts.revoke
                enabled: pages.canRevoke
                onClicked: page.sheet.askRevoke(modelData.device)
            }
        }
    }
    Text {
        objectName: "devicesError"
        visible: pages.hasBillingError
        width: page.width
        text: pages.billingError
        font: PimFonts.body
        color: PimPalette.systemRed
        wrapMode: Text.Wrap
    }
}
