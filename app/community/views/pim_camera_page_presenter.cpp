/*
 * Connects the QML page to one camera session, forwarding its state signals and its result.
 * Setting the app creates the session, attachPreview() hands it the sink, and start(), capture()
 * and stop() pass straight through. Until a session exists these calls do nothing and are not
 * remembered, so the app must be set first.
 */
#include "app/community/views/pim_camera_page_presenter.hpp"

#include <QVideoSink>

#include "app/shell/app_context.hpp"
#include "app/system/pim_camera.hpp"

namespace qm {

PimCameraPagePresenter::PimCameraPagePresenter(QObject* parent) : QObject(parent) {}

PimCameraPagePresenter::~PimCameraPagePresenter() {
    if (session_) session_->stop();
}

void PimCameraPagePresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app && app->camera()) use(*app->camera());
    emit appChanged();
}

void PimCameraPagePresenter::use(PimCamera& camera) {
    if (session_) return;
    session_ = camera.makeSession();
    connect(session_.get(), &PimCameraSession::readyChanged, this, &PimCameraPagePresenter::readyChanged);
    connect(session_.get(), &PimCameraSession::messageChanged, this, &PimCameraPagePresenter::messageChanged);
    // The getters switch from their no-session defaults to the session's values here, so bindings
    // must be told at once.
    emit sessionChanged();
    emit readyChanged();
    emit messageChanged();
}

void PimCameraPagePresenter::attachPreview(QObject* sink) {
    if (session_) session_->setVideoSink(qobject_cast<QVideoSink*>(sink));
}

void PimCameraPagePresenter::start() {
    if (!session_) return;
    // The callback may outlive the page; the guarded pointer then drops the result.
    session_->start([page = QPointer<PimCameraPagePresenter>(this)](PimCameraPhoto photo) {
        if (page) emit page->finished(photo.success, photo.bytes, photo.error);
    });
}

void PimCameraPagePresenter::capture() {
    if (session_) session_->capture();
}

void PimCameraPagePresenter::stop() {
    if (session_) session_->stop();
}

}  // namespace qm
