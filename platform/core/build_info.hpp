#pragma once

#include <map>
#include <string>

namespace qm::buildinfo {

// The information keys every program is built with (version numbers and the
// shared store's access group).
std::map<std::string, std::string> infoKeys();

}  // namespace qm::buildinfo
