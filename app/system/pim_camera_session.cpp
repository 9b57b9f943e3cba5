#include "app/system/pim_camera_session.hpp"

#include <utility>

namespace qm {

PimCameraSession::PimCameraSession(QObject* parent) : QObject(parent) {}

PimCameraSession::~PimCameraSession() = default;

void PimCameraSession::start(Completion completion) {
    if (!active_) return;
    completion_ = std::move(completion);
    if (started_) return;
    started_ = true;
    startCamera();
}

void PimCameraSession::capture() {
    // Only a running camera that has not taken its photo is asked: a second
    // press, or one on a camera that never started, takes nothing.
    const bool wasReady = ready_;
    captured_ = true;
    setReady(false);
    if (active_ && wasReady) takePhoto();
}

void PimCameraSession::stop() {
    completion_ = nullptr;
    if (!active_) return;
    active_ = false;
    setReady(false);
    if (started_) stopCamera();
}

void PimCameraSession::becomeReady() {
    if (active_ && !captured_) setReady(true);
}

void PimCameraSession::failStart(const QString& text) {
    setReady(false);
    if (!active_ || message_ == text) return;
    message_ = text;
    emit messageChanged();
}

void PimCameraSession::deliver(PimCameraPhoto photo) {
    // Taken out first: whatever the completion does (it usually closes the
    // page, which stops this session) cannot reach it a second time.
    Completion completion = std::exchange(completion_, nullptr);
    if (completion) completion(std::move(photo));
}

void PimCameraSession::setReady(bool ready) {
    if (ready_ == ready) return;
    ready_ = ready;
    emit readyChanged();
}

}  // namespace qm
