#pragma once

// What a node serves on "/" so that the node probe can tell it from anything
// else answering on its address. The probe and the nodes (and the test nodes)
// take both values from here.

#include <string_view>

namespace qm::NodeSite {

// The plain answer body of a test node: 17 ASCII characters and a line feed.
inline constexpr std::string_view testNodeText = "quillmere-node-ok\n";
// The element a node's HTML page carries anywhere in its body (38 characters).
inline constexpr std::string_view siteMarker = R"(<meta name="quillmere" content="node">)";

static_assert(testNodeText.size() == 18);
static_assert(siteMarker.size() == 38);

}  // namespace qm::NodeSite
