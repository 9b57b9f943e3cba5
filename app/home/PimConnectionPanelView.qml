import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Layouts
import QtQuick.Templates as T
import QtQuick.Window
import Quillmere

// The connection panel: a header with the status, the live connection and
// its rates, the mode choice, the server choice of the full mode, the last
// error and the main button; the server page in its place while it is open;
// with `showsFooter`, the footer (open the app, About, updates, quit). Every
// value and rule is its presenter's (PimConnectionPanel); this lays it out.
//
// The two hosts:
//     the tray popup, 350 wide:   PimConnectionPanelView { app; showsFooter: true; onOpenApp: ... }
//     the home screen's sheet:    PimConnectionPanelSheet { app }   (closes its own sheet)
// `closable` (the header's close button; hand-offs close the panel) and
// `opensApp` (hand-offs ask for the main window) follow these two by default.
// With its footer the panel is as high as its content, up to 720; without it
// fills what it is given. Its content scrolls when taller.
Rectangle {
    id: view

    required property AppContext app
    property bool showsFooter: false
    property bool closable: !showsFooter
    property bool opensApp: showsFooter
    readonly property PimConnectionPanel panel: presenter
    readonly property var texts: presenter.texts
    property Window aboutWindow: null

    // The hand-offs: bring up the main window; close the panel.
    signal openApp()
    signal close()

    // The About window, made once and brought to the front on each call.
    function showAbout() {
        if (!view.aboutWindow) view.aboutWindow = aboutComponent.createObject(null)
        view.aboutWindow.present()
    }

    objectName: "connectionPanel"
    color: PimPalette.cream
    implicitWidth: 350
    implicitHeight: showsFooter ? Math.min(scroll.contentHeight, 720) : 640

    Component.onDestruction: if (view.aboutWindow) view.aboutWindow.destroy()

    PimConnectionPanel {
        id: presenter

        app: view.app
        closable: view.closable
        opensApp: view.opensApp
        // On screen: visible in a window that is shown and not minimised.
        shown: view.visible && view.Window.window !== null
               && view.Window.visibility !== Window.Hidden && view.Window.visibility !== Window.Minimized
        onOpenAppRequested: view.openApp()
        onCloseRequested: view.close()
    }

    Component {
        id: aboutComponent

        PimAboutWindow {
            name: presenter.texts.productName
            version: presenter.aboutVersion
            closeText: presenter.texts.aboutClose
        }
    }

    readonly property color errorColor: Qt.rgba(0.65, 0.20, 0.15, 1)
    readonly property int captionSize: 11

    // The row label the mode rows, the server choice and the automatic
    // choice share; the whole rounded rectangle takes the presses.
    component OptionRow: T.AbstractButton {
        id: option

        property string symbol
        property string title
        property bool selected: false
        property bool showsChevron: false

        implicitWidth: optionContent.implicitWidth + leftPadding + rightPadding
        implicitHeight: optionContent.implicitHeight + topPadding + bottomPadding
        padding: 11
        opacity: enabled ? 1 : 0.45
        background: Rectangle {
            radius: 12
            color: option.selected ? PimPalette.sage : "transparent"
            opacity: option.pressed ? 0.7 : 1
        }
        contentItem: RowLayout {
            id: optionContent

            spacing: 12

            Item {
                Layout.preferredWidth: 22
                Layout.preferredHeight: 18
                PimSymbol {
                    anchors.centerIn: parent
                    name: option.symbol
                    color: PimPalette.pine
                    size: 17
                }
            }
            Text {
                Layout.fillWidth: true
                text: option.title
                font.family: PimFonts.sansFamily
                font.pixelSize: 14
                font.weight: option.selected ? Font.DemiBold : Font.Normal
                color: PimPalette.pine
                elide: Text.ElideRight
            }
            PimSymbol {
                name: option.showsChevron ? "chevron.right" : option.selected ? "checkmark.circle.fill" : "circle"
                color: option.selected ? PimPalette.pine : PimPalette.moss
                size: option.showsChevron ? 12 : 17
            }
        }
        Accessible.name: title
    }

    // A text of caption size.
    component Caption: Text {
        width: parent ? parent.width : 0
        font.family: PimFonts.sansFamily
        font.pixelSize: view.captionSize
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }

    // A plain text button.
    component TextButton: T.Button {
        id: textButton

        property int pixelSize: 13

        implicitWidth: implicitContentWidth
        implicitHeight: implicitContentHeight
        opacity: enabled ? (pressed ? 0.6 : 1) : 0.45
        contentItem: Text {
            text: textButton.text
            font.family: PimFonts.sansFamily
            font.pixelSize: textButton.pixelSize
            color: PimPalette.pine
        }
        Accessible.name: text
    }

    // One item of the footer's actions menu.
    component ActionItem: MenuItem {
        id: actionItem

        font.family: PimFonts.sansFamily
        font.pixelSize: 13
        contentItem: Text {
            leftPadding: 4
            text: actionItem.text
            font: actionItem.font
            color: actionItem.enabled ? PimPalette.pine : PimPalette.moss
            opacity: actionItem.enabled ? 1 : 0.6
            verticalAlignment: Text.AlignVCenter
        }
        background: Rectangle {
            color: actionItem.highlighted ? PimPalette.sage : "transparent"
            radius: 6
        }
    }

    // One rate: the value with its arrow, and the caption under it, centred.
    component RateCell: Item {
        id: cell

        property string value
        property string symbol
        property string caption
        property string name

        implicitHeight: cellColumn.implicitHeight

        Column {
            id: cellColumn

            anchors.centerIn: parent
            spacing: 2

            Row {
                anchors.horizontalCenter: parent.horizontalCenter
                spacing: 5

                PimSymbol {
                    anchors.verticalCenter: parent.verticalCenter
                    name: cell.symbol
                    color: PimPalette.pine
                    size: 14
                }
                Text {
                    objectName: cell.name
                    text: cell.value
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 17
                    font.weight: Font.DemiBold
                    color: PimPalette.pine
                }
            }
            Text {
                anchors.horizontalCenter: parent.horizontalCenter
                text: cell.caption
                font.family: PimFonts.sansFamily
                font.pixelSize: view.captionSize
                color: PimPalette.moss
            }
        }
    }

    Flickable {
        id: scroll

        objectName: "connectionPanelScroll"
        anchors.fill: parent
        contentWidth: width
        contentHeight: column.implicitHeight + 44
        clip: true
        // It bounces only when there is more to see.
        boundsBehavior: contentHeight > height ? Flickable.DragAndOvershootBounds : Flickable.StopAtBounds
        ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

        Column {
            id: column

            // At most 480 wide with its padding, centred.
            width: Math.min(scroll.width, 480) - 44
            x: Math.round((scroll.width - width) / 2)
            y: 22
            spacing: 16

            // --- The main page ---

            RowLayout {
                objectName: "panelHeader"
                visible: !presenter.servers
                width: parent.width
                spacing: 10

                PawMark {
                    Layout.preferredWidth: 34
                    Layout.preferredHeight: 32
                    Layout.alignment: Qt.AlignVCenter
                    color: PimPalette.pine
                }
                ColumnLayout {
                    Layout.fillWidth: true
                    spacing: 1

                    Text {
                        text: view.texts.productName
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 23
                        font.weight: Font.Bold
                        color: PimPalette.pine
                    }
                    RowLayout {
                        Layout.fillWidth: true
                        spacing: 5

                        PimSymbol {
                            Layout.alignment: Qt.AlignTop
                            Layout.topMargin: 2
                            name: presenter.statusSymbol
                            color: presenter.isLive ? PimPalette.pine : PimPalette.moss
                            size: 11
                        }
                        Text {
                            objectName: "panelStatus"
                            Layout.fillWidth: true
                            text: presenter.statusText
                            font.family: PimFonts.sansFamily
                            font.pixelSize: 12
                            color: presenter.isLive ? PimPalette.pine : PimPalette.moss
                            wrapMode: Text.Wrap
                        }
                    }
                }
                T.Button {
                    id: closeButton

                    objectName: "panelClose"
                    visible: presenter.closable
                    Layout.alignment: Qt.AlignVCenter
                    implicitWidth: 32
                    implicitHeight: 32
                    contentItem: Item {
                        PimSymbol {
                            anchors.centerIn: parent
                            name: "xmark"
                            color: PimPalette.pine
                            size: 13
                        }
                    }
                    background: Rectangle {
                        radius: width / 2
                        color: PimPalette.sage
                        opacity: closeButton.pressed ? 0.82 : 1.0
                    }
                    onClicked: view.close()
                    Accessible.name: view.texts.closePanel
                }
            }

            Rectangle {
                objectName: "panelConnection"
                visible: !presenter.servers && presenter.isLive
                width: parent.width
                implicitHeight: connectionRow.implicitHeight + 24
                radius: 13
                color: Qt.rgba(PimPalette.sage.r, PimPalette.sage.g, PimPalette.sage.b, 0.6)

                RowLayout {
                    id: connectionRow

                    x: 12
                    width: parent.width - 24
                    anchors.verticalCenter: parent.verticalCenter
                    spacing: 8

                    Text {
                        objectName: "panelNode"
                        Layout.fillWidth: true
                        text: presenter.nodeName
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 13
                        font.weight: Font.DemiBold
                        color: PimPalette.pine
                        elide: Text.ElideRight
                    }
                    Text {
                        objectName: "panelDuration"
                        visible: presenter.durationText !== ""
                        text: presenter.durationText
                        font.family: PimFonts.sansFamily
                        font.pixelSize: view.captionSize
                        color: PimPalette.moss
                    }
                }
            }

            Rectangle {
                objectName: "panelRates"
                visible: !presenter.servers
                width: parent.width
                implicitHeight: ratesRow.implicitHeight + 26
                radius: 15
                color: PimPalette.sage

                Row {
                    id: ratesRow

                    readonly property real cellWidth: (width - 1) / 2

                    width: parent.width
                    anchors.verticalCenter: parent.verticalCenter

                    RateCell {
                        width: ratesRow.cellWidth
                        anchors.verticalCenter: parent.verticalCenter
                        name: "panelReceiveRate"
                        value: presenter.receiveRate
                        symbol: "arrow.down"
                        caption: view.texts.receive
                    }
                    Rectangle {
                        width: 1
                        height: 36
                        anchors.verticalCenter: parent.verticalCenter
                        color: Qt.rgba(PimPalette.moss.r, PimPalette.moss.g, PimPalette.moss.b, 0.35)
                    }
                    RateCell {
                        width: ratesRow.cellWidth
                        anchors.verticalCenter: parent.verticalCenter
                        name: "panelSendRate"
                        value: presenter.sendRate
                        symbol: "arrow.up"
                        caption: view.texts.send
                    }
                }
            }

            Text {
                visible: !presenter.servers
                text: view.texts.modesHeading
                font: PimFonts.headline
                color: PimPalette.pine
            }

            Column {
                visible: !presenter.servers
                width: parent.width
                spacing: 3

                Repeater {
                    model: presenter.modeRows

                    OptionRow {
                        required property var modelData

                        objectName: "panelMode." + modelData.raw
                        width: parent.width
                        symbol: modelData.symbol
                        title: modelData.title
                        selected: modelData.selected
                        enabled: !presenter.isWorking
                        onClicked: presenter.chooseMode(modelData.mode)
                    }
                }
            }

            Caption {
                objectName: "panelSmartCaption"
                visible: !presenter.servers && presenter.showsSmartCaption
                text: view.texts.smartCaption
            }

            OptionRow {
                objectName: "panelServerChoice"
                visible: !presenter.servers && presenter.showsServerChoice
                width: parent.width
                symbol: "globe"
                title: presenter.serverChoiceTitle
                showsChevron: true
                enabled: !presenter.isWorking
                onClicked: presenter.openServers()
            }

            TextEdit {
                objectName: "panelError"
                visible: !presenter.servers && presenter.hasError
                width: parent.width
                text: presenter.errorText
                readOnly: true
                selectByMouse: true
                wrapMode: TextEdit.Wrap
                font.family: PimFonts.sansFamily
                font.pixelSize: view.captionSize
                color: view.errorColor
                selectionColor: PimPalette.sage
                selectedTextColor: view.errorColor
            }

            T.Button {
                id: primaryButton

                readonly property color tint: presenter.primaryStops ? PimPalette.coral : PimPalette.pine

                objectName: "panelPrimary"
                visible: !presenter.servers
                width: parent.width
                text: presenter.primaryTitle
                topPadding: 12
                bottomPadding: 12
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                opacity: pressed ? 0.7 : 1
                contentItem: Item {
                    implicitHeight: primaryLabel.implicitHeight

                    Row {
                        id: primaryLabel

                        anchors.centerIn: parent
                        spacing: 7

                        PimSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "power"
                            color: primaryButton.tint
                            size: 15
                        }
                        Text {
                            text: primaryButton.text
                            font.family: PimFonts.sansFamily
                            font.pixelSize: 14
                            font.weight: Font.DemiBold
                            color: primaryButton.tint
                        }
                    }
                }
                background: Rectangle {
                    radius: 13
                    color: "transparent"
                    border.width: 1.5
                    border.color: primaryButton.tint
                }
                onClicked: presenter.primaryAction()
                Accessible.name: text
            }

            // --- The server page ---

            T.Button {
                id: backButton

                objectName: "panelServersBack"
                visible: presenter.servers
                text: view.texts.serversTitle
                implicitWidth: implicitContentWidth
                implicitHeight: implicitContentHeight
                opacity: pressed ? 0.6 : 1
                contentItem: Row {
                    spacing: 6

                    PimSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "chevron.left"
                        color: PimPalette.pine
                        size: 14
                    }
                    Text {
                        text: backButton.text
                        font.family: PimFonts.sansFamily
                        font.pixelSize: 15
                        font.weight: Font.Bold
                        color: PimPalette.pine
                    }
                }
                onClicked: presenter.closeServers()
                Accessible.name: text
            }

            OptionRow {
                objectName: "panelServerAutomatic"
                visible: presenter.servers
                width: parent.width
                symbol: "bolt"
                title: view.texts.automatic
                selected: presenter.automaticSelected
                enabled: !presenter.isWorking
                onClicked: presenter.chooseServer("")
            }

            Caption {
                visible: presenter.servers
                text: view.texts.automaticCaption
            }

            Rectangle {
                visible: presenter.servers
                width: parent.width
                height: 1
                color: Qt.rgba(PimPalette.moss.r, PimPalette.moss.g, PimPalette.moss.b, 0.35)
            }

            Row {
                objectName: "panelProbing"
                visible: presenter.servers && presenter.probing
                spacing: 8

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    implicitWidth: 16
                    implicitHeight: 16
                    padding: 0
                    running: parent.visible
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: view.texts.probing
                    font.family: PimFonts.sansFamily
                    font.pixelSize: view.captionSize
                    color: PimPalette.pine
                }
            }

            ListView {
                objectName: "panelServerList"
                visible: presenter.servers && count > 0
                width: parent.width
                height: Math.min(contentHeight, 290)
                spacing: 5
                clip: true
                interactive: contentHeight > height
                boundsBehavior: Flickable.StopAtBounds
                model: presenter.serverRows
                ScrollBar.vertical: ScrollBar { policy: ScrollBar.AsNeeded }

                delegate: T.AbstractButton {
                    id: serverRow

                    required property var modelData

                    objectName: "panelServer." + modelData.id
                    width: ListView.view.width
                    implicitHeight: serverContent.implicitHeight + 24
                    padding: 12
                    enabled: modelData.enabled
                    opacity: enabled ? 1 : 0.6
                    background: Rectangle {
                        radius: 12
                        color: serverRow.modelData.selected ? PimPalette.sage : "transparent"
                        opacity: serverRow.pressed ? 0.7 : 1
                    }
                    contentItem: RowLayout {
                        id: serverContent

                        spacing: 8

                        Text {
                            Layout.fillWidth: true
                            text: serverRow.modelData.name
                            font.family: PimFonts.sansFamily
                            font.pixelSize: 13
                            font.weight: Font.Medium
                            color: PimPalette.pine
                            elide: Text.ElideRight
                        }
                        Text {
                            text: serverRow.modelData.latency
                            font.family: PimFonts.sansFamily
                            font.pixelSize: view.captionSize
                            color: PimPalette.moss
                        }
                        PimSymbol {
                            name: serverRow.modelData.selected ? "checkmark.circle.fill" : "circle"
                            color: serverRow.modelData.selected ? PimPalette.pine : PimPalette.moss
                            size: 16
                        }
                    }
                    onClicked: presenter.chooseServer(modelData.id)
                    Accessible.name: modelData.name
                }
            }

            Caption {
                objectName: "panelServersFailed"
                visible: presenter.servers && presenter.showsLoadFailure
                text: view.texts.loadFailed
            }

            TextButton {
                objectName: "panelServersRefresh"
                visible: presenter.servers
                text: view.texts.refresh
                pixelSize: view.captionSize
                enabled: !presenter.probing
                onClicked: presenter.refreshServers()
            }

            Caption {
                visible: presenter.servers
                text: view.texts.latencyCaption
            }

            // --- The footer ---

            Rectangle {
                visible: view.showsFooter
                width: parent.width
                height: 1
                color: Qt.rgba(PimPalette.moss.r, PimPalette.moss.g, PimPalette.moss.b, 0.35)
            }

            RowLayout {
                objectName: "panelFooter"
                visible: view.showsFooter
                width: parent.width

                TextButton {
                    objectName: "panelOpenApp"
                    text: view.texts.openApp
                    onClicked: presenter.handOff()
                }
                Item { Layout.fillWidth: true }
                T.Button {
                    id: actionsButton

                    objectName: "panelActions"
                    implicitWidth: 28
                    implicitHeight: 28
                    opacity: pressed ? 0.6 : 1
                    contentItem: Item {
                        PimSymbol {
                            anchors.centerIn: parent
                            name: "gearshape"
                            color: PimPalette.pine
                            size: 17
                        }
                    }
                    onClicked: actions.open()
                    Accessible.name: view.texts.actions

                    Menu {
                        id: actions

                        objectName: "panelActionsMenu"
                        y: -height - 4
                        x: actionsButton.width - width
                        background: Rectangle {
                            implicitWidth: 210
                            color: "white"
                            radius: 8
                            border.color: Qt.rgba(0, 0, 0, 0.12)
                        }

                        ActionItem {
                            objectName: "panelAbout"
                            text: view.texts.about
                            onTriggered: view.showAbout()
                        }
                        ActionItem {
                            objectName: "panelCheckForUpdates"
                            text: view.texts.checkForUpdates
                            enabled: presenter.canCheckForUpdates
                            onTriggered: presenter.checkForUpdates()
                        }
                        ActionItem {
                            objectName: "panelQuit"
                            text: view.texts.quit
                            onTriggered: presenter.requestQuit()
                        }
                    }
                }
            }
        }
    }
}
