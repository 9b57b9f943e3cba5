import QtQuick
import QtQuick.Templates as T
import Quillmere

// The home screen's top bar: the paw logo, the product's name with the mode
// of the running connection under it, the profile button and, while the
// tunnel is connected and idle, the small paw (a tap disconnects, a hold of
// 0.55 s opens the mode choice). The rules are PimStartColumn's.
Item {
    id: bar

    required property PimHomePresenter presenter
    readonly property PimStartColumn controls: start

    objectName: "homeTopBar"
    implicitHeight: 44

    PimStartColumn {
        id: start
        home: bar.presenter
    }

    Row {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        PawMark {
            anchors.verticalCenter: parent.verticalCenter
            width: 25
            height: 24
            color: PimPalette.pine
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 2

            Text {
                objectName: "homeTitle"
                text: "Квиллмир"
                font.family: PimFonts.sansFamily
                font.pixelSize: 25
                font.weight: Font.Black
                font.letterSpacing: -1
                color: PimPalette.pine
            }
            Text {
                objectName: "homeModeCaption"
                visible: text !== ""
                text: start.modeCaption
                font.family: PimFonts.sansFamily
                font.pixelSize: 11
                color: PimPalette.moss
            }
        }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        T.Button {
            id: profile

            objectName: "homeProfile"
            anchors.verticalCenter: parent.verticalCenter
            width: 38
            height: 42
            text: start.texts.profile
            opacity: pressed ? 0.6 : 1.0
            contentItem: Item {
                PimSymbol {
                    anchors.centerIn: parent
                    name: "person.crop.circle"
                    color: PimPalette.pine
                    size: 24
                }
            }
            background: null
            onClicked: start.openProfile()
            Accessible.name: text
        }
        // Not a button: one gesture that is a long press when held, else a tap.
        Rectangle {
            id: smallPaw

            objectName: "homeConnectionChoices"
            anchors.verticalCenter: parent.verticalCenter
            visible: start.showsSmallPaw
            width: 44
            height: 44
            radius: 22
            color: PimPalette.pine

            PawMark {
                anchors.centerIn: parent
                width: 23
                height: 23
                color: PimPalette.cream
            }
            TapHandler {
                // A press that became a hold ends without a tap.
                property bool held: false

                objectName: "homeSmallPawGesture"
                longPressThreshold: 0.55
                dragThreshold: 10
                onPressedChanged: if (pressed) held = false
                onLongPressed: {
                    held = true
                    start.smallPawHeld()
                }
                onTapped: if (!held) start.smallPawTapped()
            }

            Accessible.role: Accessible.Button
            Accessible.name: start.texts.smallPaw
            Accessible.description: start.texts.smallPawHint
            Accessible.focusable: true
            Accessible.onPressAction: start.smallPawTapped()
        }
    }
}
