import QtQuick
import QtQuick.Templates as T
import Quillmere

// The home screen's start column as it stands until its art, paw button,
// modes and free package are built: the connection's status and progress,
// its last error, the main button and the way to the connection's details.
Column {
    id: column

    required property VPNModel model
    required property PimHomePresenter presenter

    objectName: "homeStartColumn"
    spacing: 16

    Text {
        objectName: "homeStatus"
        width: parent.width
        topPadding: 24
        text: column.model.connectionChangeLabel !== "" ? column.model.connectionChangeLabel : column.model.status
        font.family: PimFonts.serifFamily
        font.pixelSize: 28
        color: PimPalette.pine
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "homeProgress"
        width: parent.width
        visible: text !== ""
        text: column.model.connectionProgress
        font: PimFonts.body
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }
    Text {
        objectName: "homeError"
        width: parent.width
        visible: text !== ""
        text: column.model.error
        font: PimFonts.footnote
        color: PimPalette.systemRed
        wrapMode: Text.Wrap
    }
    PimPrimaryButtonStyle {
        objectName: "homeConnect"
        width: parent.width
        enabled: !column.model.busy && !column.model.changingConnection
        text: column.model.connected ? "Отключить" : "Подключить"
        onClicked: column.model.toggleConnection()
    }
    T.Button {
        id: details
        implicitWidth: implicitContentWidth + leftPadding + rightPadding
        implicitHeight: implicitContentHeight + topPadding + bottomPadding

        objectName: "homeConnectionDetails"
        padding: 0
        text: "Подключение и серверы"
        contentItem: Text {
            text: details.text
            font.family: PimFonts.sansFamily
            font.pixelSize: PimFonts.body.pixelSize
            font.underline: true
            color: PimPalette.pine
        }
        background: null
        onClicked: column.presenter.showConnection = true
        Accessible.name: text
    }
}
