import QtQuick
import Quillmere

// The profile sheet's page "account": signing in (for a guest), the
// account's e-mail, which can be selected and copied, what the account is
// for, and deleting the account. The sheet hands both actions to its
// presenter; without that action its control is absent.
Column {
    id: page

    // The profile sheet: its model (the e-mail) and account actions.
    property var sheet
    readonly property var texts: pages.texts

    objectName: "profileAccountPage"
    spacing: 20

    PimProfileAccountPages {
        id: pages

        accountEmail: page.sheet && page.sheet.model ? page.sheet.model.accountEmail : ""
    }

    PimMenuRow {
        objectName: "accountLogin"
        visible: page.sheet ? page.sheet.hasLogin : false
        width: page.width
        title: page.texts.loginTitle
        detail: page.texts.loginDetail
        symbol: "person.crop.circle"
        onClicked: page.sheet.requestLogin()
    }
    Text {
        text: page.texts.emailLabel
        font: PimFonts.footnote
        color: PimPalette.moss
    }
    TextEdit {
        objectName: "accountEmail"
        width: page.width
        text: pages.emailText
        textFormat: TextEdit.PlainText
        readOnly: true
        selectByMouse: true
        font: PimFonts.headline
        color: PimPalette.pine
        selectionColor: PimPalette.sage
        selectedTextColor: PimPalette.pine
        wrapMode: TextEdit.Wrap
    }
    Text {
        width: page.width
        text: page.texts.accountNote
        font: PimFonts.subheadline
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }
    Item {
        visible: page.sheet ? page.sheet.hasDelete : false
        width: page.width
        height: deleteButton.height + 24

        PimBorderedButton {
            id: deleteButton

            objectName: "accountDelete"
            y: 24
            text: page.texts.deleteAccount
            tint: PimPalette.systemRed
            // At once: any question is the presenter's.
            onClicked: page.sheet.requestDelete()
        }
    }
}
