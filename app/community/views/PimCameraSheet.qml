import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The take-a-photo sheet of the compose sheet ("Снять на камеру"): it asks
// for the camera, then shows the live camera page (PimCameraPage). The
// photo's JPEG bytes, or the failure's text, come out once through
// `completed`; the presenter then closes the sheet. "Назад к публикации" and
// "Отмена" close it without a result. Draws its own frame (no PimSheet
// chrome). Presented by the compose sheet:
//
//     PimSheetPresentation {
//         presented: compose.camera
//         onDismissed: compose.camera = false
//         sheet: Component {
//             PimCameraSheet {
//                 app: screen.app
//                 onCompleted: (success, bytes, errorText) => compose.acceptCameraResult(success, bytes, errorText)
//             }
//         }
//     }
Item {
    id: sheet

    required property AppContext app
    readonly property PimCameraSheetPresenter presenter: gate
    readonly property Item page: pageLoader.item

    signal completed(bool success, var bytes, string errorText)

    objectName: "cameraSheet"
    implicitWidth: gate.allowed && pageLoader.item ? pageLoader.item.implicitWidth
                                                   : Math.max(280, permission.implicitWidth)
    implicitHeight: gate.allowed && pageLoader.item ? pageLoader.item.implicitHeight
                                                    : Math.max(260, permission.implicitHeight)

    PimCameraSheetPresenter {
        id: gate
        app: sheet.app
    }

    Component.onCompleted: gate.checkAccess()

    // The permission page: asking, or refused.
    Column {
        id: permission

        objectName: "cameraPermission"
        anchors.centerIn: parent
        visible: !gate.allowed
        padding: 30
        spacing: 20

        PimSymbol {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "camera"
            size: 34
            color: PimPalette.pine
        }
        Text {
            objectName: "cameraRefusal"
            anchors.horizontalCenter: parent.horizontalCenter
            width: 300
            visible: gate.refused
            text: gate.message
            font: PimFonts.body
            color: PimPalette.pine
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
        }
        Row {
            objectName: "cameraOpening"
            anchors.horizontalCenter: parent.horizontalCenter
            visible: !gate.refused
            spacing: 8

            BusyIndicator {
                anchors.verticalCenter: parent.verticalCenter
                width: 20
                height: 20
                running: parent.visible
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: gate.openingText
                font: PimFonts.body
                color: PimPalette.pine
            }
        }
        Button {
            objectName: "cameraBack"
            anchors.horizontalCenter: parent.horizontalCenter
            text: gate.backText
            font: PimFonts.body
            onClicked: PimSheetEnvironment.dismiss()
        }
    }

    // The live page, made once access is granted.
    Loader {
        id: pageLoader

        active: gate.allowed
        sourceComponent: PimCameraPage {
            app: sheet.app
            onFinished: (success, bytes, errorText) => sheet.completed(success, bytes, errorText)
        }
    }
}
