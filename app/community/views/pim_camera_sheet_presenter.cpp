#include "app/community/views/pim_camera_sheet_presenter.hpp"

#include "app/shell/app_context.hpp"
#include "app/system/pim_camera.hpp"

namespace qm {

PimCameraSheetPresenter::PimCameraSheetPresenter(QObject* parent) : QObject(parent) {}

PimCameraSheetPresenter::~PimCameraSheetPresenter() = default;

void PimCameraSheetPresenter::setApp(AppContext* app) {
    if (app_ == app) return;
    app_ = app;
    if (app) camera_ = app->camera();
    emit appChanged();
}

void PimCameraSheetPresenter::checkAccess() {
    if (asked_ || !camera_) return;
    asked_ = true;
    // The answer is dropped when the sheet has closed first (this receiver is gone).
    camera_->requestAccess(this, [this](bool allowed) {
        allowed_ = allowed;
        if (!allowed) message_ = QString::fromUtf8(CameraSheetTexts::refused);
        emit answered();
    });
}

}  // namespace qm
