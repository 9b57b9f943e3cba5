import QtQuick
import Quillmere

// The place of the community feed on the home screen while the tunnel is
// connected and steady, until the feed is built.
Column {
    id: feed

    required property VPNModel model

    objectName: "homeFeed"
    spacing: 12

    Text {
        width: parent.width
        topPadding: 24
        text: "Лента котиков"
        font.family: PimFonts.serifFamily
        font.pixelSize: 28
        color: PimPalette.pine
    }
    Text {
        width: parent.width
        text: feed.model.recovering ? "Восстанавливаем соединение…" : "VPN подключён. Котики появятся здесь."
        font: PimFonts.body
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }
}
