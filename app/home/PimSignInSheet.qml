import QtQuick
import QtQuick.Controls.Basic
import QtQuick.Templates as T
import Quillmere

// The sign-in sheet's content: the guest access, the device link, the e-mail
// code in two steps and the reviewer sign-in. Its fields, rules and texts
// are the home screen's sign-in form (PimSignInForm); the sheet cannot be
// closed by the user while a sign-in runs. Presented by the home screen
// while the model needs an activation:
//
//     PimSheetPresentation {
//         presented: model.needsActivation
//         onDismissed: home.signInClosed()
//         sheet: Component { PimSignInSheet { form: home.signIn; app: ... } }
//     }
Rectangle {
    id: signInSheet

    required property PimSignInForm form
    // The app's objects, for the device-link sheet over this one.
    property AppContext app: null
    readonly property var texts: form.texts

    objectName: "signInSheet"
    implicitWidth: 460
    implicitHeight: 650
    color: PimPalette.cream

    PimSheetEnvironment.interactiveDismissDisabled: form.busy
    Component.onCompleted: form.shown = true
    Component.onDestruction: form.shown = false

    // The pine capsule of the sheet's four main actions.
    component CapsuleAction: T.Button {
        id: action

        width: parent ? parent.width : implicitWidth
        padding: 17
        implicitHeight: implicitContentHeight + topPadding + bottomPadding
        font: PimFonts.subheadlineBold
        opacity: !enabled ? 0.5 : pressed ? 0.82 : 1.0
        contentItem: Text {
            text: action.text
            font: action.font
            color: PimPalette.cream
            horizontalAlignment: Text.AlignHCenter
            verticalAlignment: Text.AlignVCenter
            wrapMode: Text.Wrap
        }
        background: PimCapsule { color: PimPalette.pine }
        containmentMask: background
        Accessible.name: text
    }

    component Note: Text {
        width: parent ? parent.width : implicitWidth
        font: PimFonts.footnote
        color: PimPalette.moss
        wrapMode: Text.Wrap
    }

    component Field: TextField {
        width: parent ? parent.width : implicitWidth
        padding: 16
        font: PimFonts.body
        color: PimPalette.pine
        placeholderTextColor: Qt.rgba(PimPalette.moss.r, PimPalette.moss.g, PimPalette.moss.b, 0.7)
        inputMethodHints: Qt.ImhNoPredictiveText | Qt.ImhNoAutoUppercase
        background: Rectangle { radius: 14; color: "white" }
    }

    Flickable {
        id: scroll

        anchors.fill: parent
        contentWidth: width
        contentHeight: content.implicitHeight
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: content

            x: 28
            width: scroll.width - 56
            topPadding: 28
            bottomPadding: 28
            spacing: 22

            PawMark {
                width: 56
                height: 52
                color: PimPalette.coral
            }
            Text {
                objectName: "signInTitle"
                width: parent.width
                text: form.title
                textFormat: Text.PlainText
                font.family: PimFonts.serifFamily
                font.pixelSize: 34
                color: PimPalette.pine
                wrapMode: Text.Wrap
            }

            // --- The first step ---
            CapsuleAction {
                objectName: "signInGuest"
                visible: !form.codeStep
                enabled: !form.busy
                text: texts.guest
                onClicked: form.continueAsGuest()
            }
            Note {
                visible: !form.codeStep
                text: texts.guestNote
            }
            Text {
                visible: !form.codeStep
                width: parent.width
                text: texts.accountPrompt
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            Text {
                visible: !form.codeStep
                width: parent.width
                text: texts.linkPrompt
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            T.Button {
                id: linkButton
                implicitWidth: implicitContentWidth + leftPadding + rightPadding

                objectName: "signInLinkDevice"
                visible: !form.codeStep
                enabled: !form.busy
                width: parent.width
                padding: 16
                implicitHeight: implicitContentHeight + topPadding + bottomPadding
                opacity: !enabled ? 0.5 : pressed ? 0.82 : 1.0
                text: texts.linkDevice
                contentItem: Row {
                    spacing: 8
                    PimSymbol {
                        anchors.verticalCenter: parent.verticalCenter
                        name: "qrcode"
                        color: PimPalette.pine
                        size: 16
                    }
                    Text {
                        anchors.verticalCenter: parent.verticalCenter
                        text: linkButton.text
                        font: PimFonts.subheadlineBold
                        color: PimPalette.pine
                    }
                }
                background: PimCapsule { color: "white" }
                onClicked: form.linkDevice()
                Accessible.name: text
            }
            Row {
                visible: !form.codeStep
                width: parent.width
                spacing: 8

                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: (parent.width - orByMail.width - 16) / 2
                    height: 1
                    color: PimPalette.moss
                    opacity: 0.5
                }
                Text {
                    id: orByMail
                    anchors.verticalCenter: parent.verticalCenter
                    text: texts.orByMail
                    font: PimFonts.footnote
                    color: PimPalette.moss
                    opacity: 0.5
                }
                Rectangle {
                    anchors.verticalCenter: parent.verticalCenter
                    width: (parent.width - orByMail.width - 16) / 2
                    height: 1
                    color: PimPalette.moss
                    opacity: 0.5
                }
            }
            Column {
                visible: !form.codeStep
                width: parent.width
                spacing: 8

                Text {
                    text: texts.emailLabel
                    font: Qt.font({ family: PimFonts.sansFamily, pixelSize: 10, weight: Font.Bold })
                    color: PimPalette.pine
                }
                Field {
                    objectName: "signInEmail"
                    enabled: !form.busy
                    text: form.loginEmail
                    onTextEdited: form.loginEmail = text
                    placeholderText: texts.emailPlaceholder
                    inputMethodHints: Qt.ImhEmailCharactersOnly | Qt.ImhNoPredictiveText
                    Accessible.name: texts.emailLabel
                    onAccepted: form.requestCode()
                }
            }
            CapsuleAction {
                objectName: "signInRequestCode"
                visible: !form.codeStep
                enabled: !form.busy
                text: texts.requestCode
                onClicked: form.requestCode()
            }
            Note {
                visible: !form.codeStep
                text: texts.requestNote
            }
            Column {
                visible: !form.codeStep
                width: parent.width
                spacing: 0
                enabled: !form.busy

                T.Button {
                    id: reviewerHeader
                    implicitWidth: implicitContentWidth + leftPadding + rightPadding
                    implicitHeight: implicitContentHeight + topPadding + bottomPadding

                    objectName: "signInReviewerToggle"
                    width: parent.width
                    padding: 0
                    text: texts.reviewerTitle
                    contentItem: Row {
                        spacing: 6
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: form.reviewerExpanded ? "▾" : "▸"
                            font: PimFonts.subheadline
                            color: PimPalette.pine
                        }
                        Text {
                            anchors.verticalCenter: parent.verticalCenter
                            text: reviewerHeader.text
                            font: PimFonts.subheadline
                            color: PimPalette.pine
                        }
                    }
                    background: null
                    onClicked: form.reviewerExpanded = !form.reviewerExpanded
                    Accessible.name: text
                }
                Column {
                    visible: form.reviewerExpanded
                    width: parent.width
                    topPadding: 10
                    spacing: 12

                    Field {
                        objectName: "signInReviewerUsername"
                        padding: 10
                        text: form.reviewerUsername
                        onTextEdited: form.reviewerUsername = text
                        placeholderText: texts.reviewerUsername
                        background: Rectangle { radius: 6; color: "white"; border.color: Qt.rgba(0, 0, 0, 0.15) }
                        Accessible.name: texts.reviewerUsernameLabel
                    }
                    Field {
                        objectName: "signInReviewerPassword"
                        padding: 10
                        echoMode: TextInput.Password
                        text: form.reviewerPassword
                        onTextEdited: form.reviewerPassword = text
                        placeholderText: texts.reviewerPassword
                        background: Rectangle { radius: 6; color: "white"; border.color: Qt.rgba(0, 0, 0, 0.15) }
                        Accessible.name: texts.reviewerPasswordLabel
                    }
                    CapsuleAction {
                        objectName: "signInReviewer"
                        text: texts.reviewerSignIn
                        onClicked: form.signInReviewer()
                    }
                }
            }

            // --- The code step ---
            Text {
                visible: form.codeStep
                width: parent.width
                text: texts.codeSentTo
                font: PimFonts.subheadline
                color: PimPalette.moss
                wrapMode: Text.Wrap
            }
            TextEdit {
                objectName: "signInAddress"
                visible: form.codeStep
                width: parent.width
                text: form.emailAddress
                readOnly: true
                selectByMouse: true
                font: PimFonts.headline
                color: PimPalette.pine
                wrapMode: TextEdit.Wrap
            }
            T.Button {
                id: changeAddress
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding

                objectName: "signInChangeAddress"
                visible: form.codeStep
                enabled: !form.busy
                padding: 0
                opacity: enabled ? 1.0 : 0.5
                text: texts.changeAddress
                contentItem: Text {
                    text: changeAddress.text
                    font: PimFonts.body
                    color: PimPalette.pine
                }
                background: null
                onClicked: form.changeAddress()
                Accessible.name: text
            }
            Field {
                id: codeField

                objectName: "signInCode"
                visible: form.codeStep
                enabled: !form.busy
                padding: 18
                font.family: "Noto Sans Mono"
                font.pixelSize: 28
                font.weight: Font.DemiBold
                text: form.loginCode
                placeholderText: texts.codePlaceholder
                inputMethodHints: Qt.ImhDigitsOnly
                Accessible.name: texts.codePlaceholder
                // Only digits stay, six at most, whatever was typed or pasted.
                onTextChanged: {
                    form.loginCode = text
                    if (text !== form.loginCode) text = form.loginCode
                }
                onAccepted: form.verifyCode()

                Connections {
                    target: signInSheet.form
                    function onLoginCodeChanged() {
                        if (codeField.text !== signInSheet.form.loginCode) codeField.text = signInSheet.form.loginCode
                    }
                }
            }
            CapsuleAction {
                objectName: "signInVerify"
                visible: form.codeStep
                enabled: !form.busy
                text: texts.verify
                onClicked: form.verifyCode()
            }
            T.Button {
                id: resend
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding

                objectName: "signInResend"
                visible: form.codeStep
                enabled: form.resendEnabled
                padding: 0
                text: form.resendTitle
                contentItem: Text {
                    text: resend.text
                    font: PimFonts.footnote
                    color: resend.enabled ? PimPalette.pine : PimPalette.moss
                }
                background: null
                onClicked: form.resendCode()
                Accessible.name: text
            }
            Note {
                objectName: "signInDeliveryNote"
                visible: form.codeStep && form.showsDeliveryNote
                text: texts.deliveryNote
            }
            Note {
                visible: form.codeStep
                text: texts.codeLifetime
            }

            // --- Both steps ---
            Row {
                objectName: "signInBusy"
                visible: form.busy
                spacing: 8

                BusyIndicator {
                    anchors.verticalCenter: parent.verticalCenter
                    width: 20
                    height: 20
                    running: form.busy
                }
                Text {
                    anchors.verticalCenter: parent.verticalCenter
                    text: texts.preparing
                    font: PimFonts.body
                    color: PimPalette.moss
                }
            }
            Text {
                objectName: "signInError"
                visible: form.hasError
                width: parent.width
                text: form.error
                font: PimFonts.footnote
                color: PimPalette.systemRed
                wrapMode: Text.Wrap
            }
            T.Button {
                id: later
                implicitWidth: implicitContentWidth + leftPadding + rightPadding
                implicitHeight: implicitContentHeight + topPadding + bottomPadding

                objectName: "signInLater"
                enabled: !form.busy
                padding: 0
                opacity: enabled ? 1.0 : 0.5
                text: texts.later
                contentItem: Text {
                    text: later.text
                    font: PimFonts.body
                    color: PimPalette.pine
                }
                background: null
                onClicked: form.later()
                Accessible.name: text
            }
        }
    }

    // Linking this device by a QR code from a signed-in phone, over the sheet.
    PimSheetPresentation {
        presented: signInSheet.form.linkingDevice
        onDismissed: signInSheet.form.linkingDevice = false
        sheet: Component {
            PimDeviceLinkQR {
                objectName: "signInDeviceLinkSheet"
                app: signInSheet.app
            }
        }
    }
}
