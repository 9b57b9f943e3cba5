#pragma once

#include <map>
#include <string>

namespace qm::buildinfo {

// The information keys every program is built with (version numbers and the
// shared store's access group).
std::map<std::string, std::string> infoKeys();

// Whether this is a development build (QUILLMERE_DEVELOPMENT_BUILD), which
// takes the development overrides from its environment.
bool developmentBuild();

}  // namespace qm::buildinfo
