import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The connection sheet: the tunnel's status and mode, the account's ordinary
// traffic and, while connected, a word on the mode, the full mode's servers
// and the disconnect button. The rules are PimConnectionDetails'.
PimSheet {
    id: sheet

    required property PimHomePresenter presenter
    readonly property PimConnectionDetails details: rules

    objectName: "connectionSheet"
    title: rules.texts.title
    desktopWidth: 480

    PimConnectionDetails {
        id: rules
        home: sheet.presenter
        shown: sheet.visible
    }

    Column {
        x: 26
        width: parent.width - 52
        spacing: 22
        bottomPadding: 26

        // The status card.
        Rectangle {
            width: parent.width
            height: status.implicitHeight + 36
            radius: 20
            color: "white"

            Row {
                id: status
                x: 18
                anchors.verticalCenter: parent.verticalCenter
                spacing: 14

                PawMark {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 42
                    height: 40
                    color: PimPalette.coral
                }
                Column {
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 4
                    Text {
                        objectName: "connectionStatus"
                        text: rules.statusText
                        font: PimFonts.headline
                        color: PimPalette.pine
                    }
                    Text {
                        objectName: "connectionMode"
                        text: rules.modeText
                        font: PimFonts.subheadline
                        color: PimPalette.moss
                    }
                }
            }
        }

        // The traffic card, or its loading row.
        Rectangle {
            objectName: "connectionTraffic"
            visible: rules.showsTraffic
            width: parent.width
            height: trafficCard.implicitHeight + 32
            radius: 18
            color: "white"

            Column {
                id: trafficCard
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 9

                Item {
                    width: parent.width
                    height: Math.max(trafficTitle.implicitHeight, trafficSummary.implicitHeight)
                    Text {
                        id: trafficTitle
                        text: rules.texts.traffic
                        font: PimFonts.headline
                        color: PimPalette.pine
                    }
                    Text {
                        id: trafficSummary
                        objectName: "connectionTrafficSummary"
                        anchors.right: parent.right
                        text: rules.trafficSummary
                        font: PimFonts.subheadlineBold
                        color: PimPalette.pine
                    }
                }
                Rectangle {
                    objectName: "connectionTrafficBar"
                    property real value: rules.trafficFraction
                    width: parent.width
                    height: 6
                    radius: 3
                    color: Qt.rgba(PimPalette.coral.r, PimPalette.coral.g, PimPalette.coral.b, 0.2)
                    Rectangle {
                        width: parent.width * parent.value
                        height: parent.height
                        radius: 3
                        color: PimPalette.coral
                    }
                }
                Text {
                    objectName: "connectionTrafficUsed"
                    width: parent.width
                    text: rules.trafficUsed
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 11
                    color: PimPalette.moss
                    wrapMode: Text.Wrap
                }
            }
        }
        Row {
            objectName: "connectionTrafficLoading"
            visible: rules.loadingTraffic
            spacing: 8
            BusyIndicator {
                width: 16
                height: 16
                running: parent.visible
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: rules.texts.loadingTraffic
                font.family: PimFonts.sansFamily
                font.pixelSize: 11
                color: PimPalette.moss
            }
        }

        // While connected.
        Text {
            visible: rules.showsConnected
            width: parent.width
            text: rules.texts.switchHint
            font.family: PimFonts.sansFamily
            font.pixelSize: 11
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Text {
            objectName: "connectionModeLine"
            visible: rules.showsConnected
            width: parent.width
            text: rules.modeLine
            font.family: PimFonts.sansFamily
            font.pixelSize: 11
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Rectangle {
            objectName: "connectionServerCard"
            visible: rules.showsConnected && rules.fullModeActive
            width: parent.width
            height: serverCard.implicitHeight + 32
            radius: 18
            color: "white"

            Column {
                id: serverCard
                x: 16
                y: 16
                width: parent.width - 32
                spacing: 10

                Item {
                    width: parent.width
                    height: checkButton.implicitHeight
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: rules.texts.server
                        font: PimFonts.headline
                        color: PimPalette.pine
                    }
                    Row {
                        anchors.right: parent.right
                        anchors.verticalCenter: parent.verticalCenter
                        spacing: 8
                        BusyIndicator {
                            visible: rules.probing
                            running: visible
                            width: 16
                            height: 16
                        }
                        T.Button {
                            id: checkButton
                            objectName: "connectionCheckServers"
                            implicitWidth: implicitContentWidth
                            implicitHeight: implicitContentHeight
                            text: rules.texts.check
                            background: null
                            opacity: pressed ? 0.6 : 1.0
                            contentItem: Text {
                                text: checkButton.text
                                font.family: PimFonts.sansFamily
                                font.pixelSize: 11
                                font.weight: Font.DemiBold
                                color: PimPalette.pine
                            }
                            onClicked: rules.check()
                            Accessible.name: text
                        }
                    }
                }
                Repeater {
                    model: rules.rows
                    PimChoiceRow {
                        required property var modelData
                        required property int index
                        objectName: "connectionRow" + index
                        width: serverCard.width
                        row: modelData
                        onClicked: rules.choose(modelData.id)
                    }
                }
            }
        }
        T.Button {
            id: disconnect

            objectName: "connectionDisconnect"
            visible: rules.showsConnected
            width: parent.width
            implicitHeight: implicitContentHeight + 28
            enabled: !rules.busy
            opacity: pressed ? 0.6 : (enabled ? 1.0 : 0.5)
            text: rules.texts.disconnect
            background: Rectangle {
                radius: height / 2
                color: "white"
                border.width: 1
                border.color: Qt.rgba(PimPalette.coral.r, PimPalette.coral.g, PimPalette.coral.b, 0.45)
            }
            contentItem: Item {
                implicitHeight: disconnectLabel.implicitHeight
                Row {
                    id: disconnectLabel
                    anchors.centerIn: parent
                    spacing: 8
                    PimSymbol { name: "power"; color: PimPalette.coral; size: 15; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        text: disconnect.text
                        font: PimFonts.bodySemibold
                        color: PimPalette.coral
                    }
                }
            }
            onClicked: rules.disconnectTunnel()
            Accessible.name: rules.texts.disconnectName
        }
    }
}
