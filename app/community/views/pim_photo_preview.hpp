// The photos of the screenshot tool's "photos" screen (PimPhotoPreview.qml).
#pragma once

#include <memory>

#include "app/community/views/pim_remote_photos.hpp"
#include "app/core/qt_executor.hpp"

namespace qm {

class PimImageCache;
class Runtime;

// Remote photos over `cache` with a token of its own and no entry point,
// so nothing leaves the machine: the cache is given the pictures the preview
// shows loaded ("posts/loaded/image", "posts/wide/image" and the avatar
// "preview_avatar_0001"), and a download that never ends stands for the
// photo shown loading ("posts/loading/image"); every other photo fails.
// Returns once the pictures are in the cache.
std::unique_ptr<PimRemotePhotos> makeRemotePhotosPreview(Runtime& runtime, std::shared_ptr<PimImageCache> cache,
                                                       QtExecutor executor);

}  // namespace qm
