import QtQuick
import Quillmere

// The tariff sheet the home screen presents. Plans, devices and traffic are
// bought on the web account page, so its whole content is the web account
// sheet, on the app's one billing store. The page asked for ("extras" from
// the traffic alert, else "access") changes nothing that shows.
PimDirectBillingSheet {
    property string initialPage: ""
    readonly property string page: initialPage !== "" ? initialPage : "access"
}
