#include "shared/connectionstate/ferrowin_runtime.hpp"

#include <mutex>

#include "platform/text/characters.hpp"

namespace qm {

void FerrowinRuntime::publishProgress(std::string_view text) {
    // Cut before taking the lock: the segmentation is the slow part.
    auto line = prefixCharacters(text, maximumProgressCharacters);
    std::lock_guard guard(lock());
    progressText_ = std::move(line);
}

std::string FerrowinRuntime::currentProgress() const {
    std::lock_guard guard(lock());
    return progressText_;
}

}  // namespace qm
