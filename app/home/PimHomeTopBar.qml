import QtQuick
import QtQuick.Templates as T
import Quillmere

// The home screen's top bar as it stands until its paw button and mode
// choice are built: the app's name, the connection panel and the profile.
Item {
    id: bar

    required property PimHomePresenter presenter

    objectName: "homeTopBar"
    implicitHeight: 40

    component RoundButton: T.Button {
        id: round

        property string symbol

        width: 34
        height: 34
        opacity: pressed ? 0.82 : 1.0
        contentItem: Item {
            PimSymbol {
                anchors.centerIn: parent
                name: round.symbol
                color: PimPalette.pine
                size: 18
            }
        }
        background: Rectangle {
            radius: width / 2
            color: PimPalette.sage
        }
        Accessible.name: text
    }

    Row {
        anchors.left: parent.left
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        PawMark {
            anchors.verticalCenter: parent.verticalCenter
            width: 34
            height: 32
            color: PimPalette.coral
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: "Квиллмир"
            font.family: PimFonts.serifFamily
            font.pixelSize: 23
            color: PimPalette.pine
        }
    }
    Row {
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        spacing: 9

        RoundButton {
            objectName: "homeConnectionChoices"
            symbol: "network"
            text: "Выбрать режим"
            onClicked: bar.presenter.showVPNChoices = true
        }
        RoundButton {
            objectName: "homeProfile"
            symbol: "person.crop.circle"
            text: "Профиль"
            onClicked: bar.presenter.showProfile = true
        }
    }
}
