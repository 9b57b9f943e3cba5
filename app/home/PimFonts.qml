pragma Singleton
import QtQuick

// The app's text styles, defined once for every screen: the desktop sizes of
// the text styles the screens name, in Debian's Noto fonts.
QtObject {
    readonly property string sansFamily: "Noto Sans"
    readonly property string serifFamily: "Noto Serif"

    readonly property font body: Qt.font({ family: sansFamily, pixelSize: 13 })
    readonly property font bodySemibold: Qt.font({ family: sansFamily, pixelSize: 13, weight: Font.DemiBold })
    readonly property font headline: Qt.font({ family: sansFamily, pixelSize: 13, weight: Font.Bold })
    readonly property font subheadline: Qt.font({ family: sansFamily, pixelSize: 11 })
    readonly property font subheadlineBold: Qt.font({ family: sansFamily, pixelSize: 11, weight: Font.Bold })
    readonly property font footnote: Qt.font({ family: sansFamily, pixelSize: 10 })
    // The large serif title of a screen.
    readonly property font serifTitle: Qt.font({ family: serifFamily, pixelSize: 32 })
}
