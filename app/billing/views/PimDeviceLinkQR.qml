import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The new device's QR sheet: the instructions, the service's QR picture (or
// what stands in its place), the state of the ticket, the last failure and
// the refresh button. Made fresh for each opening: the link starts when it
// is shown and its ticket is given up when it goes away.
PimSheet {
    id: sheet

    required property AppContext app
    // The screenshot tool's sample state (see PimDeviceLinkPresenter.preview);
    // empty: the sheet links.
    property string preview
    readonly property PimDeviceLinkPresenter link: presenter
    readonly property var texts: presenter.texts

    title: texts.title
    desktopWidth: 480

    PimDeviceLinkPresenter {
        id: presenter
        app: sheet.app
        onDismissRequested: sheet.PimSheetEnvironment.dismiss()
    }
    Component.onCompleted: preview.length > 0 ? presenter.preview(preview) : presenter.appear()
    Component.onDestruction: presenter.disappear()

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 8
        bottomPadding: 24
        spacing: 20

        Text {
            width: parent.width
            text: sheet.texts.instructions
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }

        Rectangle {
            objectName: "deviceLinkPanel"
            width: parent.width
            height: 250
            radius: 20
            color: "white"

            PimPicture {
                objectName: "deviceLinkImage"
                anchors.fill: parent
                anchors.margins: 8
                visible: presenter.panel === "image"
                image: presenter.qrImage
            }
            Row {
                objectName: "deviceLinkFailed"
                anchors.centerIn: parent
                spacing: 6
                visible: presenter.panel === "failed"
                PimSymbol {
                    name: "exclamationmark.triangle"
                    color: PimPalette.moss
                    size: 16
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: sheet.texts.failed
                    font: PimFonts.body
                    color: PimPalette.moss
                    anchors.verticalCenter: parent.verticalCenter
                }
            }
            Column {
                objectName: "deviceLinkPreparing"
                anchors.centerIn: parent
                spacing: 8
                visible: presenter.panel === "preparing"
                BusyIndicator {
                    anchors.horizontalCenter: parent.horizontalCenter
                    running: parent.visible
                    implicitWidth: 32
                    implicitHeight: 32
                }
                Text {
                    anchors.horizontalCenter: parent.horizontalCenter
                    text: sheet.texts.preparing
                    font: PimFonts.body
                    color: PimPalette.pine
                }
            }
            PimSymbol {
                objectName: "deviceLinkExpiredSymbol"
                anchors.centerIn: parent
                visible: presenter.panel === "expired"
                name: "qrcode"
                color: PimPalette.moss
                size: 80
            }
        }

        Text {
            objectName: "deviceLinkStatus"
            width: parent.width
            visible: presenter.statusText.length > 0
            text: presenter.statusText
            font: PimFonts.subheadline
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "deviceLinkError"
            width: parent.width
            visible: presenter.hasError
            text: presenter.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        PimBorderedButton {
            objectName: "deviceLinkRefresh"
            text: sheet.texts.refresh
            onClicked: presenter.refresh()
        }
        Text {
            width: parent.width
            text: sheet.texts.sharedAccount
            font: PimFonts.footnote
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
    }
}
