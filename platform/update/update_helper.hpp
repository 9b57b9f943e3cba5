#pragma once

// What the root helper (updater/update_helper_main.cpp) does with one
// request, apart from the process around it, so tests can run it as anyone:
// the package comes as an open descriptor (never a path), and nothing the
// app checked is trusted. In order: the descriptor must be a readable
// regular file; the signature with the helper's own key; the version and the
// build above the installed ones; a copy into a root-only folder checked for
// the signed size and SHA-256 while it is made; the copy's package name and
// version as the manifest says; only then the package manager.

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/core/bytes.hpp"
#include "platform/update/update_manifest.hpp"

namespace qm::update {

struct HelperRequest {
    std::string manifestBase64;
    std::string signatureBase64;
    int packageDescriptor = -1;
};

struct HelperSystem {
    // Runs argv (no shell) and gives its exit status, its standard output
    // into `output` when given; -1 when it cannot run.
    std::function<int(const std::vector<std::string>& argv, std::string* output)> run;
    // Where the private copy's folder is made.
    std::filesystem::path workRoot = "/var/tmp";
};

// Throws std::exception (an OstaError for the manifest's and the package's
// refusals) when the update is refused or the install fails.
void installCheckedUpdate(const HelperRequest& request, const Bytes& publicKey, const RunningVersion& installed,
                          const HelperSystem& system);

// The system's way of running a program: posix_spawn with a plain
// environment, standard input from /dev/null.
int runProgram(const std::vector<std::string>& argv, std::string* output);

}  // namespace qm::update
