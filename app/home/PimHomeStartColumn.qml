import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Shapes
import QtQuick.Templates as T
import Quillmere

// The home screen's start column, shown while the tunnel is not steadily
// connected: the headline, the art with the big paw that connects, the
// caption under it, the daily free package's card, the four modes (the
// mode of the next connection), the lines of the chosen mode, the last error
// and the connection check. Every rule and text is PimStartColumn's.
Column {
    id: column

    required property VPNModel model
    required property PimHomePresenter presenter
    readonly property PimStartColumn controls: start
    readonly property var texts: start.texts

    objectName: "homeStartColumn"
    spacing: 16
    bottomPadding: 24

    PimStartColumn {
        id: start
        home: column.presenter
    }

    // The big paw's press scale: 0.94 while pressed, eased out over 0.16 s,
    // at once when the desktop asks for less motion.
    component PawPress: T.Button {
        id: press

        property bool working: false

        implicitWidth: 126
        implicitHeight: 126
        padding: 0
        background: null
        contentItem: Item {
            scale: press.pressed ? 0.94 : 1.0
            Behavior on scale {
                enabled: !PimMotion.reduceMotion
                NumberAnimation { duration: 160; easing.type: Easing.OutQuad }
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: press.working ? PimPalette.systemOrange : PimPalette.pine
            }
            PawMark {
                anchors.centerIn: parent
                width: 78
                height: 76
                rotation: -10
                color: PimPalette.coral
            }
            // A small white spinner under the paw while it works.
            Shape {
                objectName: "homePawProgress"
                visible: press.working
                anchors.horizontalCenter: parent.horizontalCenter
                y: parent.height / 2 + 43 - height / 2
                width: 18
                height: 18

                ShapePath {
                    strokeColor: "white"
                    strokeWidth: 2.5
                    fillColor: "transparent"
                    capStyle: ShapePath.RoundCap
                    PathAngleArc {
                        centerX: 9
                        centerY: 9
                        radiusX: 7
                        radiusY: 7
                        startAngle: 0
                        sweepAngle: 270
                    }
                }
                RotationAnimation on rotation {
                    running: press.working
                    from: 0
                    to: 360
                    duration: 900
                    loops: Animation.Infinite
                }
            }
            Rectangle {
                anchors.fill: parent
                radius: width / 2
                color: "transparent"
                border.width: 6
                border.color: PimPalette.cream
            }
        }
    }

    // A plain button whose label is a row of text, for the caption, the
    // server line and the connection check.
    component PlainButton: T.Button {
        id: plain

        property font textFont: PimFonts.subheadlineBold
        property color textColor: PimPalette.pine

        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        padding: 0
        opacity: pressed ? 0.6 : (enabled ? 1.0 : 0.45)
        background: null
        contentItem: Text {
            text: plain.text
            font: plain.textFont
            color: plain.textColor
            horizontalAlignment: Text.AlignHCenter
        }
        Accessible.name: text
    }

    Text {
        objectName: "homeHeadline"
        width: parent.width
        topPadding: 8
        text: column.texts.headline
        font.family: PimFonts.serifFamily
        font.pixelSize: 31
        font.letterSpacing: -0.8
        color: PimPalette.pine
        wrapMode: Text.Wrap
    }

    // The start art: the back card, the photo and the big paw, centred on
    // each other in a frame as wide as the column and 225 high.
    Item {
        id: art

        objectName: "homeStartArt"
        width: parent.width
        height: 225

        Rectangle {
            width: 194
            height: 203
            radius: 28
            color: PimPalette.sage
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: -24
            rotation: 7
        }
        Rectangle {
            width: 196
            height: 208
            radius: 28
            color: "white"
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: -24
            anchors.verticalCenterOffset: -5
            rotation: -7

            PimRoundedPhoto {
                objectName: "homeCatSun"
                x: 6
                y: 6
                width: 184
                height: 196
                radius: 22
                source: ":/quillmere/images/cat-sun.jpg"
                Accessible.role: Accessible.Graphic
                Accessible.name: column.texts.photo
            }
        }
        PawPress {
            objectName: "homeConnect"
            anchors.centerIn: parent
            anchors.horizontalCenterOffset: start.pawOffset(art.width)
            anchors.verticalCenterOffset: 37
            working: start.working
            enabled: !start.working
            onClicked: start.connectPaw()
            Accessible.name: start.pawAccessibleName
        }
    }

    // The paw caption.
    Column {
        width: parent.width
        spacing: 8

        Text {
            objectName: "homePawTitle"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            text: start.pawTitle
            font.family: PimFonts.sansFamily
            font.pixelSize: 20
            font.weight: Font.Bold
            color: PimPalette.pine
        }
        Text {
            objectName: "homeProgress"
            width: parent.width
            visible: start.working
            horizontalAlignment: Text.AlignHCenter
            text: start.progressLine
            font.family: PimFonts.sansFamily
            font.pixelSize: 11
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        PlainButton {
            objectName: "homeCancelConnecting"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: start.working
            text: column.texts.cancelConnecting
            textColor: PimPalette.coral
            onClicked: start.cancelConnecting()
        }
    }

    // The daily free package.
    Rectangle {
        objectName: "homeFreeCard"
        visible: start.freeCardShown
        width: parent.width
        height: card.height
        radius: 18
        color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.6)

        Column {
            id: card

            width: parent.width
            padding: 16
            spacing: 8

            Text {
                objectName: "homeFreeTitle"
                width: card.width - 32
                text: start.freeCardTitle
                font: PimFonts.headline
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Text {
                objectName: "homeFreeBody"
                width: card.width - 32
                text: start.freeCardBody
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            PimPrimaryButtonStyle {
                objectName: "homeFreeButton"
                text: start.freeCardButton
                enabled: !column.model.busy
                onClicked: start.useFreePackage()
            }
        }
    }

    // The modes.
    Repeater {
        model: start.modeRows

        T.Button {
            id: row

            required property var modelData
            required property int index

            objectName: "homeMode" + index
            width: column.width
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            padding: 14
            enabled: !start.working
            opacity: enabled ? 1.0 : 0.6
            text: modelData.title
            background: Rectangle {
                radius: 18
                color: row.modelData.selected
                       ? Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.7) : "white"
            }
            contentItem: Item {
                implicitHeight: Math.max(rowLines.implicitHeight, 24)

                PimSymbol {
                    id: symbol
                    anchors.verticalCenter: parent.verticalCenter
                    x: (26 - width) / 2
                    name: row.modelData.symbol
                    color: PimPalette.pine
                    size: 21
                }
                Column {
                    id: rowLines
                    anchors.verticalCenter: parent.verticalCenter
                    x: 38
                    width: parent.width - 38 - 34
                    spacing: 3

                    Text {
                        width: parent.width
                        text: row.modelData.title
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 15
                        font.weight: Font.DemiBold
                        color: PimPalette.pine
                        wrapMode: Text.Wrap
                    }
                    Text {
                        width: parent.width
                        text: row.modelData.description
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 11
                        color: PimPalette.moss
                        wrapMode: Text.Wrap
                    }
                }
                PimSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    anchors.right: parent.right
                    name: row.modelData.selected ? "checkmark.circle.fill" : "circle"
                    color: row.modelData.selected ? PimPalette.pine : PimPalette.sage
                    size: 22
                }
            }
            onClicked: start.chooseMode(modelData.mode)
            Accessible.name: modelData.title
            Accessible.description: modelData.description
            Accessible.checkable: true
            Accessible.checked: modelData.selected
        }
    }

    // The full mode: its server and what it spends.
    Column {
        objectName: "homeFullBlock"
        visible: start.showsFullBlock
        width: parent.width
        spacing: 8

        T.Button {
            id: serverLine

            objectName: "homeServerLine"
            width: parent.width
            implicitHeight: implicitContentHeight + topPadding + bottomPadding
            padding: 12
            enabled: !start.working
            opacity: pressed ? 0.6 : (enabled ? 1.0 : 0.45)
            text: start.serverLine
            background: null
            contentItem: Item {
                implicitHeight: serverText.implicitHeight
                Row {
                    spacing: 6
                    anchors.verticalCenter: parent.verticalCenter
                    PimSymbol { name: "globe"; color: PimPalette.pine; size: 14; anchors.verticalCenter: parent.verticalCenter }
                    Text {
                        id: serverText
                        text: serverLine.text
                        font: PimFonts.subheadline
                        color: PimPalette.pine
                    }
                }
                PimSymbol {
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    name: "chevron.right"
                    color: PimPalette.pine
                    size: 12
                }
            }
            onClicked: start.openServers()
            Accessible.name: text
        }
        Text {
            objectName: "homePackageLine"
            width: parent.width
            text: start.packageLine
            font.family: PimFonts.sansFamily
            font.pixelSize: 11
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
    }
    Text {
        objectName: "homeReserveLine"
        visible: start.showsReserveLine
        width: parent.width
        text: start.reserveLine
        font.family: PimFonts.sansFamily
        font.pixelSize: 11
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }
    Row {
        objectName: "homeErrorLine"
        visible: start.errorText !== ""
        width: parent.width
        spacing: 6

        PimSymbol { name: "exclamationmark.circle"; color: PimPalette.systemRed; size: 13 }
        Text {
            objectName: "homeError"
            width: parent.width - 19
            text: start.errorText
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
    }
    Item {
        width: parent.width
        height: check.height + 20

        PlainButton {
            id: check

            objectName: "homeConnectionCheck"
            anchors.centerIn: parent
            text: start.checkTitle
            enabled: !column.model.connectionDiagnosticRunning
            onClicked: start.askConnectionCheck()
        }
    }
}
