import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The full-VPN server choice: the automatic choice and one row per node with
// its measured latency, the measurement's progress and a new measurement on
// request. The rules are PimConnectionDetails'.
PimSheet {
    id: sheet

    required property PimHomePresenter presenter
    readonly property PimConnectionDetails details: rules

    objectName: "serversSheet"
    title: rules.texts.serversTitle
    desktopWidth: 480

    PimConnectionDetails {
        id: rules
        home: sheet.presenter
        shown: sheet.visible
    }

    Column {
        id: list

        x: 24
        width: parent.width - 48
        spacing: 12
        bottomPadding: 24

        Repeater {
            model: rules.rows
            PimChoiceRow {
                required property var modelData
                required property int index
                objectName: "serverRow" + index
                width: list.width
                row: modelData
                onClicked: rules.choose(modelData.id)
            }
        }
        Row {
            objectName: "serversProbing"
            visible: rules.probing
            spacing: 8
            BusyIndicator {
                width: 16
                height: 16
                running: parent.visible
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: rules.texts.checking
                font: PimFonts.subheadline
                color: PimPalette.moss
            }
        }
        T.Button {
            id: again

            objectName: "serversCheckAgain"
            implicitWidth: implicitContentWidth
            implicitHeight: implicitContentHeight + 8
            text: rules.texts.checkAgain
            background: null
            opacity: pressed ? 0.6 : 1.0
            contentItem: Text {
                text: again.text
                font: PimFonts.bodySemibold
                color: PimPalette.pine
            }
            onClicked: rules.check()
            Accessible.name: text
        }
    }
}
