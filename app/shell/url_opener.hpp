// Opens a web page or a mail link in the user's default application (the
// desktop's browser or mail program). The screens get the app's one opener
// from AppContext; tests hand in a recording one.
#pragma once

#include <QUrl>

namespace qm {

class UrlOpener {
public:
    virtual ~UrlOpener() = default;
    // Hands `url` to the desktop; nothing is reported back (a desktop without
    // a handler for it does nothing).
    virtual void open(const QUrl& url) = 0;
};

// The desktop's: xdg-open through QDesktopServices.
class DesktopUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override;
};

}  // namespace qm
