#pragma once

// Labels of connection attempts: the node label of the progress texts and
// the reason code a failure carries into the diagnostics events.

#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace qm {

// The country label of a node id: the first non-empty segment of the id split
// at "-", looked up as it is (case counts); "сервер" for any other segment.
std::string tunnelNodeLabel(std::string_view nodeID);

// The reason code of a failure: by its whole text for the transport's and
// the provider's own messages; else "timeout" for a network time-out (-1001);
// else "channel_error_" followed by the error's code.
std::string connectionFailureReason(const Error& error);

}  // namespace qm
