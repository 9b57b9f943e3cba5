#pragma once

// A URL opener for tests and the screenshot tool: the addresses it was asked
// to open, in order; nothing leaves the process.

#include <vector>

#include <QUrl>

#include "app/shell/url_opener.hpp"

namespace qm {

class RecordingUrlOpener final : public UrlOpener {
public:
    void open(const QUrl& url) override { opened.push_back(url); }

    std::vector<QUrl> opened;
};

}  // namespace qm
