import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The referral-bonus page of the profile sheet: the balance, the terms of
// inviting a friend with the invitation's QR code and link, the reload and
// the bonus section of the web account page. It loads when it is shown.
Column {
    id: page

    required property AppContext app
    // The screenshot tool's sample state (see PimBonusPresenter.preview);
    // empty: the page loads.
    property string preview
    readonly property PimBonusPresenter bonuses: presenter
    readonly property var texts: presenter.texts

    spacing: 18

    PimBonusPresenter {
        id: presenter
        app: page.app
        webHost: ProductSite.webHost
    }
    Component.onCompleted: preview.length > 0 ? presenter.preview(preview) : presenter.appear()
    Component.onDestruction: presenter.disappear()

    Column {
        objectName: "bonusAccount"
        visible: presenter.hasAccount
        width: parent.width
        spacing: 18

        Text {
            objectName: "bonusBalance"
            text: presenter.balanceText
            font.family: PimFonts.sansFamily
            font.pixelSize: 22
            font.bold: true
            color: PimPalette.pine
        }
        Text {
            objectName: "bonusPending"
            text: presenter.pendingText
            font: PimFonts.body
            color: PimPalette.moss
        }
        Text {
            width: parent.width
            text: page.texts.rule
            font: PimFonts.footnote
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        Text {
            text: page.texts.invite
            font.family: PimFonts.sansFamily
            font.pixelSize: 15
            font.bold: true
            color: PimPalette.pine
        }
        Text {
            objectName: "bonusTerms"
            width: parent.width
            text: presenter.termsText
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        PimPicture {
            objectName: "bonusQR"
            visible: presenter.hasQR
            width: parent.width
            height: 240
            image: presenter.qrImage
        }
        Row {
            visible: presenter.invitationLink.length > 0
            spacing: 10
            PimBorderedButton {
                objectName: "bonusShare"
                text: page.texts.share
                symbol: "square.and.arrow.up"
                enabled: presenter.sharingEnabled
                onClicked: presenter.share()
            }
            Text {
                objectName: "bonusCopied"
                visible: presenter.copied
                anchors.verticalCenter: parent.verticalCenter
                text: page.texts.copied
                font: PimFonts.footnote
                color: PimPalette.moss
            }
        }
        Text {
            objectName: "bonusInvited"
            text: presenter.invitedText
            font: PimFonts.footnote
            color: PimPalette.pine
        }
        PimBorderedButton {
            objectName: "bonusReload"
            text: page.texts.reload
            onClicked: presenter.reload()
        }
        PimBorderedButton {
            objectName: "bonusCabinet"
            text: page.texts.cabinet
            enabled: !presenter.working
            onClicked: presenter.openCabinet()
        }
        Text {
            width: parent.width
            text: page.texts.history
            font: PimFonts.footnote
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "bonusSuspended"
            visible: presenter.suspended
            width: parent.width
            text: page.texts.suspended
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
    }

    Row {
        objectName: "bonusLoading"
        visible: !presenter.hasAccount
        spacing: 8
        BusyIndicator {
            implicitWidth: 22
            implicitHeight: 22
            running: parent.visible
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: page.texts.loading
            font: PimFonts.body
            color: PimPalette.moss
        }
    }

    Column {
        visible: presenter.hasError
        width: parent.width
        spacing: 8
        Text {
            objectName: "bonusError"
            width: parent.width
            text: presenter.error
            font: PimFonts.body
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        PimBorderedButton {
            objectName: "bonusRetry"
            text: page.texts.retry
            onClicked: presenter.reload()
        }
    }
}
