import QtQuick
import QtQuick.Window
import Quillmere

// A preview of the app's look for developers (the screenshot tool's "look"
// screen): the five colours, the primary button in its states and the paw
// mark at several sizes and in odd spaces.
Window {
    id: preview

    width: 480
    height: 560
    color: "white"
    visible: true

    Column {
        x: 20
        y: 20
        width: preview.width - 40
        spacing: 20

        Row {
            spacing: 12

            Repeater {
                model: [PimPalette.cream, PimPalette.pine, PimPalette.coral, PimPalette.sage, PimPalette.moss]

                Rectangle {
                    required property color modelData

                    width: 60
                    height: 60
                    radius: 12
                    color: modelData
                    border.color: "#cccccc"
                }
            }
        }
        Row {
            spacing: 12

            PimPrimaryButtonStyle { text: "Подключить" }
            PimPrimaryButtonStyle { text: "Подключить"; enabled: false }
        }
        PimPrimaryButtonStyle {
            width: 240
            text: "Очень длинная подпись кнопки, которая переносится на несколько строк"
        }
        Row {
            spacing: 12

            Repeater {
                model: [24, 48, 96]

                Rectangle {
                    required property int modelData

                    width: modelData * 1.08
                    height: modelData
                    color: PimPalette.cream

                    PawMark {
                        anchors.fill: parent
                        color: PimPalette.pine
                    }
                }
            }
        }
        // A square and a wide space: the mark is letter-boxed in both.
        Row {
            spacing: 12

            Rectangle {
                width: 96
                height: 96
                color: PimPalette.sage

                PawMark {
                    anchors.fill: parent
                    color: PimPalette.coral
                }
            }
            Rectangle {
                width: 160
                height: 60
                color: PimPalette.sage

                PawMark {
                    anchors.fill: parent
                    color: PimPalette.pine
                }
            }
        }
    }
}
