import QtQuick
import QtQuick.Controls.Basic
import Quillmere

// The home screen: the top bar over the community feed while the tunnel is
// connected and steady, over the start column otherwise; every sheet, alert
// and confirmation of the main window, each bound to its flag and writing it
// back when it closes. The rules are the presenter's (PimHomePresenter),
// which also runs the presence report while the screen is shown.
Rectangle {
    id: home

    required property VPNModel model
    // The app's objects; the screen works over them.
    required property AppContext app
    readonly property PimHomePresenter presenter: rules
    readonly property var texts: rules.texts

    objectName: "homeScreen"
    color: PimPalette.cream

    PimHomePresenter {
        id: rules
        app: home.app
    }

    Column {
        id: frame

        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 560)
        height: parent.height
        topPadding: 10

        PimHomeTopBar {
            id: topBar

            x: 24
            width: parent.width - 48
            presenter: rules
        }
        Item {
            width: parent.width
            height: 12
        }
        Flickable {
            id: main

            objectName: "homeMain"
            width: parent.width
            height: parent.height - topBar.height - 22
            contentWidth: width
            contentHeight: mainArea.height + 24
            boundsBehavior: Flickable.StopAtBounds
            clip: true

            Loader {
                id: mainArea

                x: 24
                width: main.width - 48
                property bool switched: false

                sourceComponent: rules.showsFeed ? feed : startColumn
                // A switch between the two fades in, a quarter of a second;
                // the first one shown is there at once.
                onLoaded: {
                    if (switched) fade.restart()
                    switched = true
                }
                NumberAnimation {
                    id: fade
                    target: mainArea.item
                    property: "opacity"
                    from: 0
                    to: 1
                    duration: 250
                    easing.type: Easing.InOutQuad
                }
            }
        }
    }

    Component {
        id: startColumn
        PimHomeStartColumn {
            model: home.model
            presenter: rules
        }
    }
    Component {
        id: feed
        // The feed scrolls by itself: it takes the main area's height.
        PimCommunityView {
            objectName: "homeFeed"
            height: main.height - 24
            model: home.app.communityModel
            app: home.app
            recovering: home.model.recovering
        }
    }

    // --- Sheets ---

    PimSheetPresentation {
        objectName: "profilePresentation"
        presented: rules.showProfile
        onDismissed: rules.profileClosed()
        sheet: Component {
            PimProfileSheetView {
                objectName: "profileSheet"
                app: home.app
                // All eight account actions; sign-in only for a guest.
                homePresenter: rules
                actionError: home.model.error
            }
        }
    }
    PimSheetPresentation {
        objectName: "billingPresentation"
        presented: rules.showBilling
        onDismissed: rules.billingClosed()
        sheet: Component {
            PimBillingSheet {
                objectName: "billingSheet"
                // The page the tariffs open on ("access" or "extras").
                initialPage: rules.billingInitialPage
                app: home.app
            }
        }
    }
    PimSheetPresentation {
        objectName: "accessLinkPresentation"
        presented: rules.showAccessLink
        onDismissed: rules.accessLinkClosed()
        sheet: Component {
            PimDeviceLinkQR {
                objectName: "deviceLinkSheet"
                app: home.app
            }
        }
    }
    PimSheetPresentation {
        objectName: "vpnChoicesPresentation"
        presented: rules.showVPNChoices
        onDismissed: rules.vpnChoicesClosed()
        sheet: Component {
            PimConnectionPanelSheet {
                app: home.app
            }
        }
    }
    PimSheetPresentation {
        objectName: "connectionPresentation"
        presented: rules.showConnection
        onDismissed: rules.connectionClosed()
        sheet: Component {
            PimConnectionSheet {
                presenter: rules
                Component.onCompleted: rules.loadConnectionDetails()
            }
        }
    }
    PimSheetPresentation {
        objectName: "serversPresentation"
        presented: rules.showServers
        onDismissed: rules.serversClosed()
        sheet: Component {
            PimServerChoiceSheet {
                presenter: rules
                Component.onCompleted: rules.loadConnectionDetails()
            }
        }
    }
    PimSheetPresentation {
        objectName: "signInPresentation"
        presented: home.model.needsActivation
        interactiveDismissDisabled: home.model.activationBusy
        onDismissed: rules.signInClosed()
        sheet: Component {
            PimSignInSheet {
                form: rules.signIn
                app: home.app
            }
        }
    }

    // --- Alerts and the confirmation ---

    PimAlert {
        objectName: "accessRequiredAlert"
        presented: home.model.accessRequired
        title: texts.accessRequiredTitle
        message: rules.accessRequiredMessage
        PimAlertButton { text: texts.signIn; onTriggered: home.presenter.accessRequiredSignIn() }
        PimAlertButton { text: texts.linkDevice; onTriggered: home.presenter.accessRequiredLinkDevice() }
        PimAlertButton { text: texts.buySubscription; onTriggered: home.presenter.accessRequiredBuy() }
        PimAlertButton { text: texts.later; role: PimAlertButton.Cancel }
        onDismissed: rules.accessRequiredClosed()
    }
    PimAlert {
        objectName: "accountDeletedAlert"
        presented: home.model.accountDeleted
        title: texts.accountDeletedTitle
        message: texts.accountDeletedMessage
        PimAlertButton { text: texts.done; role: PimAlertButton.Cancel }
        onDismissed: rules.accountDeletedClosed()
    }
    PimAlert {
        objectName: "deleteAccountConfirmation"
        presented: rules.confirmAccountDeletion
        confirmation: true
        title: texts.deleteTitle
        message: texts.deleteMessage
        PimAlertButton {
            text: texts.deleteAccount
            role: PimAlertButton.Destructive
            onTriggered: home.presenter.confirmDeletion()
        }
        PimAlertButton { text: texts.cancel; role: PimAlertButton.Cancel }
        onDismissed: rules.deletionConfirmationClosed()
    }
    // The connection check: it asks before it sends a report to support.
    PimAlert {
        objectName: "connectionCheckAlert"
        presented: home.model.showConnectionDiagnosticConsent
        title: texts.checkTitle
        message: texts.checkMessage
        PimAlertButton { text: texts.checkCancel; role: PimAlertButton.Cancel }
        PimAlertButton { text: texts.checkSend; onTriggered: home.presenter.connectionCheckConfirmed() }
        onDismissed: rules.connectionCheckClosed()
    }
    // The quota alerts: the device-limit alert over the traffic alert.
    PimAlert {
        objectName: "trafficAlert"
        presented: home.model.trafficExhausted
        title: texts.trafficTitle
        message: texts.trafficMessage
        PimAlertButton { text: texts.buyTraffic; onTriggered: home.presenter.trafficBuyMore() }
        PimAlertButton { text: texts.later; role: PimAlertButton.Cancel }
        onDismissed: rules.trafficAlertClosed()
    }
    PimAlert {
        objectName: "deviceLimitAlert"
        presented: home.model.deviceLimitReached
        title: texts.deviceLimitTitle
        PimAlertButton { text: texts.devices; onTriggered: home.presenter.deviceLimitDevices() }
        PimAlertButton { text: texts.addSeat; onTriggered: home.presenter.deviceLimitAddSeat() }
        PimAlertButton { text: texts.later; role: PimAlertButton.Cancel }
        onDismissed: rules.deviceLimitAlertClosed()
    }
}
