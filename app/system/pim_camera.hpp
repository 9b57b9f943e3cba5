// The machine's camera as the camera sheet uses it: whether the user lets
// the app use it, and a new session for each camera page.
//
// The app's context holds one (AppContext::Backends::camera): Qt
// Multimedia's camera in the program (QtCamera), a stand-in with drawn
// frames and scripted failures in the tests and the screenshot tool
// (FakeCamera).
#pragma once

#include <functional>
#include <memory>

#include "app/system/pim_camera_session.hpp"

class QObject;

namespace qm {

class PimCamera {
public:
    virtual ~PimCamera() = default;

    // Asks whether the app may use the camera. `answer` runs on the Qt thread
    // once the decision is known (at once when it is already made), unless
    // `receiver` is gone by then.
    virtual void requestAccess(QObject* receiver, std::function<void(bool allowed)> answer) = 0;
    // A new session of the default camera, not started.
    virtual std::unique_ptr<PimCameraSession> makeSession() = 0;
};

}  // namespace qm
