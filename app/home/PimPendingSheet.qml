import QtQuick
import Quillmere

// The place of a sheet the home screen presents whose content is not built
// yet: its title and a short note, in the sheet chrome. Each use names the
// sheet that replaces it (objectName).
PimSheet {
    id: pending

    property string note: "Этот раздел скоро появится в приложении."

    desktopWidth: 480
    implicitHeight: 320

    Text {
        x: 24
        width: parent.width - 48
        topPadding: 8
        text: pending.note
        font: PimFonts.body
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }
}
