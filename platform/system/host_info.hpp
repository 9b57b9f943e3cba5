#pragma once

#include <string>
#include <string_view>

namespace qm::HostInfo {

// The operating system's version text, as a person would read it: the
// distribution's name from os-release, then the kernel in parentheses, e.g.
// "Debian GNU/Linux 12 (bookworm) (Linux 6.1.0-18-amd64)".
std::string operatingSystemVersionString();

// The machine's model name from the firmware tables (DMI product name), up to
// the first zero byte and without the trailing line break; empty when the
// machine does not tell (containers, most virtual machines without DMI).
std::string hardwareModel();

// The PRETTY_NAME of an os-release text (quotes and escapes removed), or empty.
std::string prettyNameFromOsRelease(std::string_view text);

}  // namespace qm::HostInfo
