import QtQuick
import Quillmere

// The profile sheet's page "help": the support chat, the support team's
// e-mail and Telegram contact, and the privacy and terms-of-use pages. Every
// address opens through the sheet's one URL opener, in the user's default
// application for it (mail program, browser).
Column {
    id: page

    // The profile sheet: the app (for the support chat) and its URL opener.
    property var sheet
    readonly property var texts: pages.texts

    objectName: "profileHelpPage"
    spacing: 12

    PimProfileAccountPages {
        id: pages

        webHost: ProductSite.webHost
    }

    SupportChatLink {
        anchors.horizontalCenter: parent.horizontalCenter
        app: page.sheet ? page.sheet.app : null
    }
    Repeater {
        model: [
            { name: "helpMail", title: pages.supportEmail, icon: "envelope", link: pages.mailLink },
            { name: "helpTelegram", title: page.texts.telegram, icon: "paperplane", link: pages.telegramLink },
            { name: "helpPrivacy", title: page.texts.privacy, icon: "hand.raised", link: pages.privacyLink },
            { name: "helpTerms", title: page.texts.terms, icon: "doc.text", link: pages.termsLink }
        ]

        PimMenuRow {
            required property var modelData

            objectName: modelData.name
            width: page.width
            title: modelData.title
            symbol: modelData.icon
            onClicked: page.sheet.openUrl(modelData.link)
        }
    }
}
