import QtQuick
import Quillmere

// The connection panel as the home screen presents it: a sheet 480 by 640
// without footer, whose close button and hand-offs close the sheet.
//
//     PimSheetPresentation {
//         presented: home.showVPNChoices
//         onDismissed: home.showVPNChoices = false
//         sheet: Component { PimConnectionPanelSheet { app: home.app } }
//     }
PimConnectionPanelView {
    objectName: "connectionPanelSheet"
    implicitWidth: 480
    implicitHeight: 640
    showsFooter: false
    closable: true
    opensApp: false
    onClose: PimSheetEnvironment.dismiss()
}
