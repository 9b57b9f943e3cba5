import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The profile sheet's page "edit": the avatar with its photo, file and
// removal buttons, the three profile fields, the save button, the hidden
// authors and, after a failed load, the retry. Everything it shows and does
// is the sheet's editor (PimProfileEditor); the sheet shows the editor's
// failure under the page and asks before the avatar is removed.
Column {
    id: page

    // The profile sheet: its editor, model and the avatar removal's question.
    property var sheet
    readonly property PimProfileEditor editor: sheet ? sheet.editor : null
    readonly property PimCommunityModel model: sheet ? sheet.model : null
    readonly property var texts: editor ? editor.texts : ({})

    objectName: "profileEditPage"
    spacing: 18

    // 1. The avatar row: the model's avatar, not the draft's.
    Row {
        objectName: "editAvatarRow"
        spacing: 18
        enabled: page.editor && page.editor.canChange

        PimAvatarView {
            anchors.verticalCenter: parent.verticalCenter
            photos: page.model ? page.model.remotePhotos : null
            avatar: page.model ? page.model.profile.avatar : ""
            name: page.model ? page.model.profile.displayName : ""
            size: 80
        }
        Column {
            anchors.verticalCenter: parent.verticalCenter
            spacing: 10

            Row {
                objectName: "editUploading"
                visible: page.editor && page.editor.uploadingAvatar
                spacing: 8

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    running: parent.visible
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.texts.uploading ?? ""
                    font: PimFonts.subheadline
                    color: PimPalette.pine
                }
            }
            PimBorderedButton {
                objectName: "editChangePhoto"
                visible: page.editor && !page.editor.uploadingAvatar
                text: page.texts.changePhoto ?? ""
                symbol: "photo"
                font: PimFonts.subheadline
                onClicked: picker.open()
            }
            PimBorderedButton {
                objectName: "editChooseFile"
                visible: page.editor && !page.editor.uploadingAvatar
                text: page.texts.chooseFile ?? ""
                font: PimFonts.subheadline
                onClicked: page.editor.avatarFile = true
            }
            PimBorderedButton {
                objectName: "editDeletePhoto"
                visible: page.editor && !page.editor.uploadingAvatar && page.editor.hasAvatar
                text: page.texts.deletePhoto ?? ""
                tint: PimPalette.systemRed
                font: PimFonts.subheadline
                onClicked: page.sheet.askDeleteAvatar()
            }
        }
    }

    // 2.
    Text {
        width: page.width
        text: page.texts.avatarHint ?? ""
        font: PimFonts.footnote
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }

    // 3.–6. The fields, each bound to its member of the draft.
    Repeater {
        model: [
            { field: "username", title: page.texts.usernameTitle, placeholder: page.texts.usernamePlaceholder,
              hint: page.texts.usernameHint, name: "editUsername" },
            { field: "displayName", title: page.texts.displayNameTitle,
              placeholder: page.texts.displayNamePlaceholder, hint: "", name: "editDisplayName" },
            { field: "bio", title: page.texts.bioTitle, placeholder: page.texts.bioPlaceholder, hint: "",
              name: "editBio" }
        ]

        Column {
            required property var modelData

            width: page.width
            spacing: 18

            Column {
                width: parent.width
                spacing: 7

                Text {
                    text: modelData.title ?? ""
                    font.family: PimFonts.sansFamily
                    font.pixelSize: 10
                    font.weight: Font.DemiBold
                    color: PimPalette.pine
                }
                TextField {
                    objectName: modelData.name
                    width: parent.width
                    text: page.editor ? page.editor.draft[modelData.field] : ""
                    onTextEdited: page.editor.setDraftText(modelData.field, text)
                    placeholderText: modelData.placeholder ?? ""
                    placeholderTextColor: PimPalette.moss
                    font: PimFonts.body
                    color: PimPalette.pine
                    // Names are written as they are: no corrections.
                    inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
                    padding: 14
                    background: Rectangle {
                        radius: 13
                        color: "white"
                    }
                    Accessible.name: modelData.title ?? ""
                }
            }
            Text {
                visible: (modelData.hint ?? "").length > 0
                width: parent.width
                text: modelData.hint ?? ""
                font: PimFonts.footnote
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
        }
    }

    // 7.
    PimPrimaryButtonStyle {
        objectName: "editSave"
        width: page.width
        text: page.editor ? page.editor.saveTitle : ""
        enabled: page.editor && page.editor.canChange
        onClicked: page.editor.save()
    }

    // 8. The hidden authors, in the model's order.
    Column {
        objectName: "editHiddenAuthors"
        visible: page.model !== null && page.model.blocked.count > 0
        width: page.width
        spacing: 10

        Text {
            text: page.texts.hiddenAuthors ?? ""
            font: PimFonts.headline
            color: PimPalette.pine
        }
        Repeater {
            model: page.model ? page.model.blocked : null

            Item {
                required property string authorID
                required property string username
                required property var author

                width: parent.width
                height: Math.max(handle.implicitHeight, show.implicitHeight)

                Text {
                    id: handle

                    anchors.verticalCenter: parent.verticalCenter
                    width: parent.width - show.width - 12
                    text: "@" + username
                    textFormat: Text.PlainText
                    font: PimFonts.subheadline
                    color: PimPalette.pine
                    elide: Text.ElideRight
                }
                PimBorderedButton {
                    id: show

                    objectName: "editUnhide-" + authorID
                    anchors.right: parent.right
                    anchors.verticalCenter: parent.verticalCenter
                    text: page.texts.showAuthor ?? ""
                    font: PimFonts.subheadline
                    onClicked: page.editor.unhideAuthor(author)
                }
            }
        }
    }

    // 9.
    PimBorderedButton {
        objectName: "editRetry"
        visible: page.editor && !page.editor.ready
        text: page.texts.retry ?? ""
        onClicked: page.editor.reloadProfile()
    }

    // The photo picker (the Pictures folder) and the file importer.
    PimPhotoChooser {
        id: picker

        picker: true
        onChosen: (file) => page.editor.avatarPhoto = file
    }
    PimPhotoChooser {
        id: importer

        picker: false
        onChosen: (file) => page.editor.importAvatarFile(file)
        // The importer is shown while the editor asks for it.
        onChoosingChanged: if (!choosing && page.editor) page.editor.avatarFile = false
    }
    Connections {
        target: page.editor
        function onAvatarFileChanged() {
            if (page.editor.avatarFile && !importer.choosing) importer.open()
        }
    }
}
