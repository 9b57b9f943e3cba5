import QtQuick
import Quillmere

// The alerts that C++ code asks for through the presenter (the updater, the
// shell), shown by the main window one at a time in the order asked, in the
// same component the screens use.
PimAlert {
    id: shownAlert

    required property PimAlertPresenter presenter
    readonly property PimAlertRequest request: presenter.current

    objectName: "presentedAlert"
    presented: request !== null
    title: request ? request.title : ""
    message: request ? request.message : ""
    confirmation: request ? request.confirmation : false
    buttons: request ? request.buttons : []
    onDismissed: presenter.finishCurrent()
}
