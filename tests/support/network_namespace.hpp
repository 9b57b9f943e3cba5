#pragma once

// Tests that change routes, rules and devices run in a network namespace of
// their own, so nothing they do reaches the machine. Needs root (CI runs as
// root); where the kernel refuses, the test is skipped with the reason.

#include <string>

namespace qm::test {

// Moves the calling thread (and the threads it starts later) into a new
// network namespace with its loopback up. Returns an empty text on success,
// else why it could not. Call before any runtime thread starts.
std::string enterNetworkNamespace();

// Adds `address` with `prefix` to the loopback device of the namespace
// (a documentation address for a fake node). Throws an Error.
void addLoopbackAddress(const std::string& address, int prefix);

}  // namespace qm::test

// Skips the current test unless it runs in a fresh network namespace.
#define QM_REQUIRE_NETWORK_NAMESPACE()                                                        \
    do {                                                                                      \
        const auto qmWhyNot = ::qm::test::enterNetworkNamespace();                            \
        if (!qmWhyNot.empty()) GTEST_SKIP() << "needs a network namespace: " << qmWhyNot;     \
    } while (false)
