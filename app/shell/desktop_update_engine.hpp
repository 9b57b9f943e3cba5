#pragma once

// The app's update engine on this machine: the signed feed when the build
// (or, in a development build, the development service's environment) names
// one, with the installer this install can use: the root helper through
// polkit in a Debian-package install, a recording stand-in in a development
// build. Null (the update command stays disabled) without a feed or an
// installer.

#include <memory>

#include "app/core/qt_executor.hpp"

namespace qm {

class CoreServices;
class UpdateEngine;

std::shared_ptr<UpdateEngine> makeDesktopUpdateEngine(CoreServices& services, QtExecutor executor);

}  // namespace qm
