// quillmere-update-helper: installs a downloaded update of Quillmere as root.
// The app starts it through polkit (pkexec, action com.quillmere.update) as
//
//     quillmere-update-helper MANIFEST SIGNATURE < package
//
// with the signed manifest and its signature (Base64, as the feed gave them)
// as arguments and the package as its standard input: an open file, never a
// path that could be swapped under it. It trusts nothing the app checked
// (platform/update/update_helper.hpp): the signature with the key built into
// it, a version and build above its own (the installed ones: it ships in the
// same package), the size and SHA-256 of its own root-only copy, the copy's
// name and version; only then the package manager. No shell is run; exit
// status 0 when installed, 1 with a line on standard error otherwise.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <stdexcept>

#include "platform/core/bytes.hpp"
#include "platform/update/update_helper.hpp"

int main(int argc, char* argv[]) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: quillmere-update-helper MANIFEST SIGNATURE < package\n");
        return 1;
    }
    if (::geteuid() != 0) {
        std::fprintf(stderr, "quillmere-update-helper: must run as root (through polkit)\n");
        return 1;
    }
    ::umask(077);
    try {
        const auto publicKey = qm::base64::decode(QUILLMERE_UPDATE_PUBLIC_KEY);
        if (!publicKey) throw std::runtime_error("the built-in update key is not Base64");
        qm::update::HelperSystem system;
        system.run = qm::update::runProgram;
        qm::update::installCheckedUpdate({argv[1], argv[2], STDIN_FILENO}, *publicKey,
                                         qm::update::RunningVersion::own(), system);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "quillmere-update-helper: %s\n", error.what());
        return 1;
    }
}
