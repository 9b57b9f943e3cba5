#pragma once

// The ordering of Debian package versions ([epoch:]upstream[-revision]), as
// the package manager compares them: an update is taken only when its
// version sorts after the installed one.

#include <string_view>

namespace qm::update {

// Negative when `a` sorts before `b`, zero when they are equal, positive
// after. A missing epoch is 0 and a missing revision is empty; letters sort
// before non-letters and "~" before everything, even the end of the text.
int compareDebianVersions(std::string_view a, std::string_view b);

// Whether `text` is a version the package manager accepts (a digit first in
// the upstream part, only its allowed characters, a numeric epoch).
bool isDebianVersion(std::string_view text);

}  // namespace qm::update
