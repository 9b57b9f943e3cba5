import QtQuick
import QtQuick.Dialogs
import Quillmere

// The desktop's file dialog for choosing one photo: the stand-in for the
// photo picker (`picker`: starts in the user's Pictures folder) and for the
// file importer (starts where the dialog last was). It offers the image
// formats this build decodes, or JPEG and PNG only (`jpegAndPngOnly`, the
// support composer). Where the desktop runs a portal, the dialog is the
// portal's (see desktop_portal.hpp); elsewhere the desktop's or Qt's own.
// The chosen file goes to the screen's controller, which reads it with
// PhotoSources::read (bounded, off the Qt thread):
//
//     PimPhotoChooser { id: chooser; onChosen: (file) => controller.importFile(file) }
//
// Cancelling the dialog sends nothing.
Item {
    id: chooser

    property bool picker: true
    property bool jpegAndPngOnly: false
    property string title: "Выберите фотографию"
    readonly property bool choosing: dialog.visible

    signal chosen(url file)

    function open() {
        if (picker) dialog.currentFolder = PhotoChoice.picturesFolder()
        dialog.open()
    }

    visible: false
    width: 0
    height: 0

    FileDialog {
        id: dialog

        title: chooser.title
        fileMode: FileDialog.OpenFile
        nameFilters: chooser.jpegAndPngOnly ? PhotoChoice.jpegAndPngNameFilters() : PhotoChoice.imageNameFilters()
        onAccepted: chooser.chosen(selectedFile)
    }
}
