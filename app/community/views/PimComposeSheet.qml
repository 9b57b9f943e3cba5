import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The sheet that publishes a new cat photo: the photo sources first, then
// the form. Every presentation starts afresh; the rules, texts and the
// publication are its model's (PimComposeSheetModel). The feed presents it:
//
//     PimSheetPresentation {
//         presented: rules.composing
//         onDismissed: rules.composing = false
//         sheet: Component { PimComposeSheet { app: feed.app; presenter: rules } }
//     }
PimSheet {
    id: sheet

    required property AppContext app
    // The feed's community model (the app's unless given).
    property PimCommunityModel community: app ? app.communityModel : null
    // The feed's presenter, told once a publication went through.
    property PimCommunityPresenter presenter: null
    readonly property PimComposeSheetModel model: compose
    readonly property var texts: compose.texts
    readonly property font sourceFont: Qt.font({ family: PimFonts.sansFamily, pixelSize: 11, weight: Font.DemiBold })

    function close() {
        PimSheetEnvironment.dismiss()
    }

    objectName: "composeSheet"
    title: sheet.texts.title
    desktopWidth: 480
    // While a photo is prepared or the post is sent, Escape does not close
    // the sheet (its close button still does).
    PimSheetEnvironment.interactiveDismissDisabled: compose.working

    PimComposeSheetModel {
        id: compose
        community: sheet.community
        app: sheet.app
        presenter: sheet.presenter
        onDismissRequested: sheet.close()
    }

    Column {
        id: content

        x: 24
        width: parent.width - 48
        topPadding: 24
        bottomPadding: 24
        spacing: 18
        enabled: !compose.working

        // --- The photo ---
        Item {
            objectName: "composePhotoArea"
            width: parent.width
            height: compose.hasPhoto ? (compose.photoSize.height > 0 ? compose.photoSize.height : 48) : 82 + 70

            PimPhotoItem {
                objectName: "composePhoto"
                visible: compose.hasPhoto && compose.photoSize.height > 0
                anchors.horizontalCenter: parent.horizontalCenter
                width: compose.photoSize.width
                height: compose.photoSize.height
                stretch: true
                image: compose.photo
            }
            // Bytes that do not decode.
            PimSymbol {
                visible: compose.hasPhoto && compose.photoSize.height <= 0
                anchors.centerIn: parent
                name: "photo"
                color: PimPalette.moss
                size: 40
            }
            Rectangle {
                objectName: "composePaw"
                visible: !compose.hasPhoto
                anchors.fill: parent
                radius: 22
                color: PimPalette.sage

                PawMark {
                    anchors.centerIn: parent
                    width: 88
                    height: 82
                    color: PimPalette.coral
                }
            }
        }

        // --- The photo sources ---
        Column {
            objectName: "composeSources"
            visible: compose.choosingPhoto
            width: parent.width
            spacing: 18

            Text {
                width: parent.width
                text: sheet.texts.choosePrompt
                font: PimFonts.headline
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }
            Item {
                width: parent.width
                height: Math.max(pickButton.implicitHeight, filesButton.implicitHeight)

                ComposeLinkButton {
                    id: pickButton

                    objectName: "composePick"
                    font: sheet.sourceFont
                    text: compose.pickerTitle
                    symbol: "photo"
                    onClicked: picker.open()
                }
                ComposeLinkButton {
                    id: filesButton

                    objectName: "composeFiles"
                    font: sheet.sourceFont
                    anchors.right: parent.right
                    text: sheet.texts.fromFiles
                    symbol: "folder"
                    onClicked: importer.open()
                }
            }
            T.Button {
                id: cameraButton

                objectName: "composeCamera"
                width: parent.width
                padding: 14
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                text: sheet.texts.camera
                onClicked: compose.camera = true
                contentItem: Item {
                    implicitWidth: cameraRow.implicitWidth
                    implicitHeight: cameraRow.implicitHeight

                    Row {
                        id: cameraRow

                        anchors.centerIn: parent
                        spacing: 6
                        PimSymbol {
                            anchors.verticalCenter: parent.verticalCenter
                            name: "camera"
                            color: PimPalette.pine
                            size: 14
                        }
                        Text {
                            text: cameraButton.text
                            font: PimFonts.bodySemibold
                            color: PimPalette.pine
                        }
                    }
                }
                background: Rectangle {
                    radius: height / 2
                    color: PimPalette.sage
                    opacity: cameraButton.pressed ? 0.82 : 1
                }
                Accessible.name: text
            }
            Row {
                objectName: "composePreparing"
                visible: compose.preparing
                spacing: 8

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    running: parent.visible
                    implicitWidth: 18
                    implicitHeight: 18
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: sheet.texts.preparing
                    font: PimFonts.body
                    color: PimPalette.moss
                }
            }
            ComposeLinkButton {
                objectName: "composeBack"
                visible: compose.hasPhoto
                text: sheet.texts.backToForm
                onClicked: compose.showForm()
            }
        }

        // --- The form ---
        Column {
            objectName: "composeForm"
            visible: !compose.choosingPhoto
            width: parent.width
            spacing: 18

            ComposeLinkButton {
                objectName: "composeReplace"
                text: sheet.texts.replacePhoto
                symbol: "photo"
                onClicked: compose.showPhotoSources()
            }
            TextField {
                objectName: "composeName"
                width: parent.width
                padding: 14
                text: compose.name
                onTextEdited: compose.name = text
                placeholderText: sheet.texts.namePlaceholder
                placeholderTextColor: PimPalette.moss
                font: PimFonts.body
                color: PimPalette.pine
                background: Rectangle { radius: 13; color: "white" }
                Accessible.name: sheet.texts.nameLabel
            }
            Rectangle {
                width: parent.width
                // From three to six lines, growing with the text.
                height: Math.min(Math.max(captionField.contentHeight, captionMetrics.height * 3), captionMetrics.height * 6)
                        + captionField.topPadding + captionField.bottomPadding
                radius: 13
                color: "white"

                FontMetrics {
                    id: captionMetrics
                    font: PimFonts.body
                }
                Flickable {
                    anchors.fill: parent
                    contentWidth: width
                    contentHeight: captionField.implicitHeight
                    clip: true
                    boundsBehavior: Flickable.StopAtBounds

                    TextArea.flickable: TextArea {
                        id: captionField

                        objectName: "composeCaption"
                        text: compose.caption
                        onTextChanged: compose.caption = text
                        placeholderText: sheet.texts.captionPlaceholder
                        placeholderTextColor: PimPalette.moss
                        font: PimFonts.body
                        color: PimPalette.pine
                        wrapMode: TextEdit.Wrap
                        padding: 14
                        background: null
                        Accessible.name: sheet.texts.captionLabel
                    }
                }
            }
            Item {
                objectName: "composeCategory"
                width: parent.width
                height: moodBox.implicitHeight

                // The picker is shown: the mood becomes one of its options.
                onVisibleChanged: if (visible) compose.fixMood()
                Component.onCompleted: if (visible) compose.fixMood()

                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: sheet.texts.category
                    font: PimFonts.body
                    color: PimPalette.pine
                }
                ComboBox {
                    id: moodBox

                    objectName: "composeMood"
                    anchors.right: parent.right
                    width: Math.min(220, parent.width / 2)
                    model: compose.categories
                    currentIndex: compose.categories.indexOf(compose.mood)
                    onActivated: (index) => compose.mood = compose.categories[index]
                    font: PimFonts.body
                    background: Rectangle {
                        implicitHeight: 40
                        radius: 13
                        color: "white"
                    }
                    Accessible.name: sheet.texts.category
                }
            }
            Text {
                width: parent.width
                text: sheet.texts.rules
                font: PimFonts.footnote
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            T.Button {
                id: shareButton

                objectName: "composeShare"
                width: parent.width
                padding: 15
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                enabled: compose.canShare
                text: compose.shareTitle
                onClicked: compose.share()
                contentItem: Text {
                    text: shareButton.text
                    font: PimFonts.bodySemibold
                    color: PimPalette.cream
                    horizontalAlignment: Text.AlignHCenter
                }
                background: Rectangle {
                    radius: height / 2
                    color: PimPalette.pine
                    opacity: !shareButton.enabled ? 0.5 : shareButton.pressed ? 0.82 : 1
                }
                Accessible.name: text
            }
        }

        Text {
            objectName: "composeError"
            width: parent.width
            visible: compose.hasError
            text: compose.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }

        // The photo picker (the file dialog in Pictures) and "Из файлов".
        PimPhotoChooser {
            id: picker
            objectName: "composePicker"
            picker: true
            onChosen: (file) => compose.loadPickedPhoto(file)
        }
        PimPhotoChooser {
            id: importer
            objectName: "composeImporter"
            picker: false
            onChosen: (file) => compose.importFile(file)
        }
    }

    // The camera, over this sheet.
    PimSheetPresentation {
        objectName: "cameraPresentation"
        presented: compose.camera
        onDismissed: compose.camera = false
        sheet: Component {
            PimCameraSheet {
                app: sheet.app
                onCompleted: (success, bytes, errorText) => compose.acceptCameraResult(success, bytes, errorText)
            }
        }
    }
}
