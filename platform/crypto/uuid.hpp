#pragma once

#include <string>

namespace qm {

// A new random (version 4) UUID in its standard 36-character text form with
// upper-case hexadecimal digits, as in "E621E1F8-C36C-495A-93FC-0C247A3E6E5F".
// Throws what secureRandomBytes throws when no randomness can be had.
std::string randomUUIDString();

}  // namespace qm
