import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The consent screen: what the app sends to the service and why, a link to
// the privacy page, and the choice. Declining only shows a note; nothing is
// stored or sent, and the user can still accept.
ScrollView {
    id: view

    // Emitted by the accept button; the gate stores the agreement.
    signal accept()
    property bool declined: false

    objectName: "consentScreen"
    contentWidth: availableWidth
    ScrollBar.vertical.policy: ScrollBar.AsNeeded
    // The column always fits the width; a hidden horizontal bar would still
    // take the presses along the bottom edge.
    ScrollBar.horizontal.policy: ScrollBar.AlwaysOff
    background: Rectangle { color: PimPalette.cream }

    // One card: a titled symbol over a detail text, on white.
    component Card: Rectangle {
        id: card

        required property string title
        required property string symbol
        required property string detail

        width: parent.width
        implicitHeight: cardColumn.implicitHeight + 32
        radius: 18
        color: "white"

        Column {
            id: cardColumn

            x: 16
            y: 16
            width: card.width - 32
            spacing: 8

            Row {
                spacing: 6

                PimSymbol {
                    name: card.symbol
                    color: PimPalette.pine
                    size: 14
                    anchors.verticalCenter: parent.verticalCenter
                }
                Text {
                    text: card.title
                    font: PimFonts.subheadlineBold
                    color: PimPalette.pine
                }
            }
            Text {
                width: parent.width
                text: card.detail
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
    }

    Item {
        width: view.availableWidth
        implicitHeight: column.implicitHeight + 56

        Column {
            id: column

            // At most 580 wide with its padding, centred in the full width.
            width: Math.min(parent.width, 580) - 56
            x: (parent.width - width) / 2
            y: 28
            spacing: 20

            PawMark {
                width: 48
                height: 44
                color: PimPalette.pine
            }
            Text {
                width: parent.width
                text: "Перед подключением"
                font: PimFonts.serifTitle
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Text {
                width: parent.width
                text: "Какие данные получает Квиллмир"
                font: PimFonts.headline
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Card {
                title: "Устройство и подписка"
                symbol: "laptopcomputer.and.iphone"
                detail: "Технический идентификатор, платформа и сведения о покупке — чтобы выдать доступ, восстановить подписку и соблюдать лимит устройств."
            }
            Card {
                title: "VPN и расход трафика"
                symbol: "network"
                detail: "Выбранный сервер, время сессии, объём переданных данных и ошибки соединения — для лимита трафика, безопасности и восстановления связи. IP-адрес может временно попадать в технические журналы сервера."
            }
            Card {
                title: "Аккаунт и котики — по желанию"
                symbol: "person.crop.circle"
                detail: "При входе — email для кода. При публикации — профиль, фото, лайки и комментарии для ленты и синхронизации."
            }
            Text {
                width: parent.width
                text: "Данные передаются по защищённому соединению на серверы Tarnel Inc и поставщиков инфраструктуры. Мы не продаём данные VPN и не используем их для рекламы. Содержимое сообщений и звонков не сохраняем. Технические журналы хранятся краткосрочно; данные доступа — пока он действует. Платёжные записи сохраняются в сроки, требуемые законом."
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            T.Button {
                id: privacyLink

                objectName: "privacyLink"
                text: "Политика конфиденциальности"
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                contentItem: Row {
                    spacing: 4

                    Text {
                        text: privacyLink.text
                        font: PimFonts.body
                        color: PimPalette.pine
                    }
                    PimSymbol {
                        name: "arrow.up.right"
                        color: PimPalette.pine
                        size: 12
                        anchors.verticalCenter: parent.verticalCenter
                    }
                }
                onClicked: Qt.openUrlExternally(ProductSite.privacyPage)
                Accessible.name: text
            }
            T.Button {
                id: acceptButton

                objectName: "vpnDataConsentAccept"
                width: parent.width
                text: "Согласен, продолжить"
                padding: 17
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                contentItem: Text {
                    text: acceptButton.text
                    font: PimFonts.headline
                    color: PimPalette.cream
                    horizontalAlignment: Text.AlignHCenter
                    verticalAlignment: Text.AlignVCenter
                    wrapMode: Text.Wrap
                }
                background: PimCapsule { color: PimPalette.pine }
                onClicked: view.accept()
                Accessible.name: text
            }
            T.Button {
                id: declineButton

                objectName: "consentDecline"
                anchors.horizontalCenter: parent.horizontalCenter
                text: "Не согласен"
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                contentItem: Text {
                    text: declineButton.text
                    font: PimFonts.body
                    color: PimPalette.pine
                }
                onClicked: view.declined = true
                Accessible.name: text
            }
            Text {
                objectName: "declineNote"
                width: parent.width
                visible: view.declined
                text: "Данные не отправлены. Для работы VPN и покупки доступа нужно согласие. Можно закрыть приложение и вернуться позже."
                font: PimFonts.footnote
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
    }
}
