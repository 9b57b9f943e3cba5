/*
 * Passes a URL to Qt's desktop services and drops the result.
 */
#include "app/shell/url_opener.hpp"

#include <QDesktopServices>

namespace qm {

void DesktopUrlOpener::open(const QUrl& url) { QDesktopServices::openUrl(url); }

}  // namespace qm
