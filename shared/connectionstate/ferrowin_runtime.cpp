#include "shared/connectionstate/ferrowin_runtime.hpp"

#include <mutex>

#include "platform/text/characters.hpp"

namespace qm::FerrowinRuntime {

// Never destroyed, so that no thread still running at exit finds them gone.
std::optional<Bytes>& tunnelConsent() {
    static auto* consent = new std::optional<Bytes>;
    return *consent;
}

std::string& progressText() {
    static auto* text = new std::string;
    return *text;
}

void publishProgress(std::string_view text) {
    // Cut before taking the lock: the segmentation is the slow part.
    auto line = prefixCharacters(text, maximumProgressCharacters);
    std::lock_guard guard(lock());
    progressText() = std::move(line);
}

std::string currentProgress() {
    std::lock_guard guard(lock());
    return progressText();
}

}  // namespace qm::FerrowinRuntime
