import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the shared screen kit for developers (the screenshot tool's
// "sheet", "sheet-long", "alert", "confirmation" and "report…" screens): a window of the
// main window's size with a page under the kit's sheet or alert, so the dimmed
// window shows too. `screen` names what is presented.
Window {
    id: preview

    required property AppContext app
    property string screen: ""

    width: 480
    height: 780
    color: PimPalette.cream
    visible: true

    Column {
        anchors.centerIn: parent
        spacing: 16

        PawMark {
            anchors.horizontalCenter: parent.horizontalCenter
            width: 108
            height: 100
            color: PimPalette.pine
        }
        Text {
            anchors.horizontalCenter: parent.horizontalCenter
            text: "Квиллмир"
            font: PimFonts.serifTitle
            color: PimPalette.pine
        }
    }

    // One paragraph of sample text in a sheet's body.
    component Paragraph: Text {
        x: 24
        width: parent.width - 48
        topPadding: 12
        font: PimFonts.body
        color: PimPalette.pine
        wrapMode: Text.Wrap
    }

    PimSheetPresentation {
        presented: preview.screen === "sheet"
        sheet: Component {
            PimSheet {
                title: "Образец листа"
                Paragraph { text: "Короткое содержимое: под ним до низа листа остаётся кремовый фон." }
            }
        }
    }

    PimSheetPresentation {
        presented: preview.screen === "sheet-long"
        sheet: Component {
            PimSheet {
                objectName: "longSheet"
                title: "Длинный лист"
                Repeater {
                    model: 24
                    Paragraph {
                        required property int index
                        text: "Абзац " + (index + 1) + ": длинное содержимое прокручивается под строкой заголовка, а она остаётся на месте."
                    }
                }
            }
        }
    }

    PimSheetPresentation {
        presented: preview.screen.startsWith("report")
        sheet: Component {
            PimReportSheet {
                app: preview.app
                postID: "post-1"
            }
        }
    }

    PimAlert {
        presented: preview.screen === "alert"
        title: "Нужен доступ к VPN"
        message: "Войди или зарегистрируйся, чтобы пользоваться ежедневным бесплатным пакетом после окончания доступа. Также можно привязать устройство или выбрать тариф."
        PimAlertButton { text: "Войти в аккаунт" }
        PimAlertButton { text: "Привязать устройство" }
        PimAlertButton { text: "Купить подписку" }
        PimAlertButton { text: "Позже"; role: PimAlertButton.Cancel }
    }

    PimAlert {
        presented: preview.screen === "confirmation"
        confirmation: true
        title: "Удалить аккаунт и отключить доступ на всех устройствах?"
        message: "Профиль, фотографии, комментарии и лайки будут удалены без возможности восстановления."
        PimAlertButton { text: "Удалить аккаунт"; role: PimAlertButton.Destructive }
    }
}
