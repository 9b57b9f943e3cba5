#pragma once

// The process entry's choice between the app and the browser's
// native-messaging host, made before anything of the app's interface exists.

#include <string>
#include <string_view>
#include <vector>

namespace qm {

// The argument that starts the host.
inline constexpr std::string_view browserBridgeArgument = "--browser-bridge";

// Whether some element equals `text` exactly.
bool stringArrayContains(std::string_view text, const std::vector<std::string>& array);

// The argument list, the executable's path included.
std::vector<std::string> argumentList(int argc, char* argv[]);

// Answers one native-messaging request on standard input and output with the
// browser service bridge, then ends the process with status 0, whatever
// happened: without static destructors, since a resolver thread may still be
// blocked in the system's lookup. Starts no GUI.
[[noreturn]] void runBrowserBridgeHost();

}  // namespace qm
