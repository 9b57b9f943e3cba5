import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The complaint sheet for one post (commentID "") or one comment. Every
// presentation starts with an empty form; the rules and texts are its
// model's (PimReportSheetModel). Presented by the feed and the comments
// sheet:
//
//     PimSheetPresentation {
//         presented: reportedPostID !== ""
//         onDismissed: reportedPostID = ""
//         sheet: Component { PimReportSheet { app: feed.app; postID: feed.reportedPostID } }
//     }
PimSheet {
    id: sheet

    required property AppContext app
    property string postID
    property string commentID: ""
    readonly property PimReportSheetModel model: report

    objectName: "reportSheet"
    title: report.title
    desktopWidth: 480

    PimReportSheetModel {
        id: report
        app: sheet.app
        postID: sheet.postID
        commentID: sheet.commentID
    }

    Column {
        x: 24
        width: parent.width - 48
        topPadding: 24
        bottomPadding: 24
        spacing: 20

        // The form.
        Text {
            width: parent.width
            visible: !report.sent
            text: report.promptText
            font: PimFonts.body
            color: PimPalette.moss
            wrapMode: Text.Wrap
        }
        Rectangle {
            width: parent.width
            visible: !report.sent
            // From four to seven lines, growing with the text.
            height: Math.min(Math.max(reasonField.contentHeight, reasonMetrics.height * 4), reasonMetrics.height * 7)
                    + reasonField.topPadding + reasonField.bottomPadding
            radius: 16
            color: "white"

            FontMetrics {
                id: reasonMetrics
                font: PimFonts.body
            }

            Flickable {
                id: reasonScroll

                anchors.fill: parent
                contentWidth: width
                contentHeight: reasonField.implicitHeight
                clip: true
                boundsBehavior: Flickable.StopAtBounds

                TextArea.flickable: TextArea {
                    id: reasonField

                    objectName: "reportReason"
                    text: report.reason
                    onTextChanged: report.reason = text
                    placeholderText: report.placeholderText
                    placeholderTextColor: PimPalette.moss
                    font: PimFonts.body
                    color: PimPalette.pine
                    wrapMode: TextEdit.Wrap
                    padding: 12
                    background: null
                    Accessible.name: report.placeholderText
                }
            }
        }
        Text {
            objectName: "reportError"
            width: parent.width
            visible: !report.sent && report.hasError
            text: report.error
            font: PimFonts.footnote
            color: PimPalette.systemRed
            wrapMode: Text.Wrap
        }
        PimPrimaryButtonStyle {
            objectName: "reportSubmit"
            width: parent.width
            visible: !report.sent
            text: report.submitTitle
            enabled: report.canSubmit
            onClicked: report.submit()
        }

        // The thank-you state.
        Text {
            objectName: "reportThanks"
            width: parent.width
            visible: report.sent
            text: report.thanksText
            font: PimFonts.body
            color: PimPalette.pine
            wrapMode: Text.Wrap
        }
        Button {
            objectName: "reportDone"
            visible: report.sent
            text: report.doneText
            font: PimFonts.body
            onClicked: PimSheetEnvironment.dismiss()
        }
    }
}
