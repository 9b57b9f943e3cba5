import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The live camera page of the camera sheet: the title, the picture, the
// start failure in red, "Отмена" and "Сделать снимок" (enabled while a
// photo can be taken; one photo per page). The page's session starts when
// it is made and stops when it goes; `finished` reports the photo or the
// failure at most once. The rules are PimCameraPagePresenter's.
Column {
    id: page

    required property AppContext app
    readonly property PimCameraPagePresenter presenter: camera

    signal finished(bool success, var bytes, string errorText)

    objectName: "cameraPage"
    padding: 24
    spacing: 18

    PimCameraPagePresenter {
        id: camera
        app: page.app
        onFinished: (success, bytes, errorText) => page.finished(success, bytes, errorText)
    }

    Text {
        objectName: "cameraTitle"
        anchors.horizontalCenter: parent.horizontalCenter
        text: camera.title
        font.family: PimFonts.sansFamily
        font.pixelSize: 17
        color: PimPalette.pine
    }

    PimCameraPreview {
        id: preview

        objectName: "cameraPreview"
        width: 400
        height: 300
        painted: camera.paintedPreview
        radius: 20
    }

    Text {
        objectName: "cameraMessage"
        width: preview.width
        visible: camera.message !== ""
        text: camera.message
        font: PimFonts.body
        color: PimPalette.systemRed
        horizontalAlignment: Text.AlignHCenter
        wrapMode: Text.Wrap
    }

    Item {
        width: preview.width
        height: Math.max(cancelButton.implicitHeight, captureButton.implicitHeight)

        Button {
            id: cancelButton

            objectName: "cameraCancel"
            anchors.left: parent.left
            anchors.verticalCenter: parent.verticalCenter
            text: camera.cancelText
            font: PimFonts.body
            onClicked: {
                // Stopped before the sheet closes: a photo still on its way goes nowhere.
                camera.stop()
                PimSheetEnvironment.dismiss()
            }
        }
        PimPrimaryButtonStyle {
            id: captureButton

            objectName: "cameraCapture"
            anchors.right: parent.right
            anchors.verticalCenter: parent.verticalCenter
            text: camera.captureText
            enabled: camera.ready
            onClicked: camera.capture()
        }
    }

    Component.onCompleted: {
        camera.attachPreview(preview.videoSink)
        camera.start()
    }
    // Leaving the screen, whichever way the sheet closes, stops the session
    // at once (the closing sheet drops the page's context now and its items
    // later): a photo landing meanwhile goes nowhere.
    Component.onDestruction: camera.stop()
}
