#include "app/community/views/pim_photo_clicks.hpp"

#include <QGuiApplication>
#include <QStyleHints>

namespace qm {

PimPhotoClicks::PimPhotoClicks(QObject* parent) : QObject(parent) {
    single_.setSingleShot(true);
    connect(&single_, &QTimer::timeout, this, &PimPhotoClicks::open);
}

void PimPhotoClicks::clicked() {
    // The platform's interval, read at each click: the user may change it.
    single_.start(QGuiApplication::styleHints()->mouseDoubleClickInterval());
}

void PimPhotoClicks::doubleClicked() {
    single_.stop();
    emit like();
}

}  // namespace qm
