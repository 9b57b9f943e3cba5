// Tells a single click on a post's photo from a double click: a double click
// likes the post, a single click opens the photo once the double-click
// interval has passed without a second click, so the first click of a double
// click opens nothing.
#pragma once

#include <QObject>
#include <QTimer>
#include <QtQml/qqmlregistration.h>

namespace qm {

class PimPhotoClicks : public QObject {
    Q_OBJECT
    QML_ELEMENT

public:
    explicit PimPhotoClicks(QObject* parent = nullptr);

    // A click ended (the first of a pair, or a lone one).
    Q_INVOKABLE void clicked();
    // The second click of a double click.
    Q_INVOKABLE void doubleClicked();
    bool pending() const { return single_.isActive(); }

Q_SIGNALS:
    // A single click: open the photo.
    void open();
    // A double click: like the post.
    void like();

private:
    QTimer single_;
};

}  // namespace qm
