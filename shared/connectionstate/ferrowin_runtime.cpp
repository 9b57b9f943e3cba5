#include "shared/connectionstate/ferrowin_runtime.hpp"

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

}  // namespace qm::FerrowinRuntime
