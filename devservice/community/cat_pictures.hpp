#pragma once

// The community's photos, drawn at start-up (nothing is downloaded): cats of
// a few coats and poses on soft backgrounds, as JPEG bytes. The same seed
// always draws the same picture. Drawing uses Qt's raster painter only, so it
// needs no display.

#include <string>

namespace qm::devservice {

enum class CatPose { sleepy, playful, curious, proud, plain };

// A photo of `width` by `height` pixels.
std::string drawCatPhoto(unsigned seed, CatPose pose, int width, int height);
// A square portrait for an avatar.
std::string drawCatAvatar(unsigned seed, int size = 256);

}  // namespace qm::devservice
