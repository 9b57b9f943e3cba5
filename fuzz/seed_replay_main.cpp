// Runs one fuzz target over files and folders of inputs, once each, without
// fuzzing: the normal build's check that every target still builds and that
// its seeds (the inputs that once crashed among them) pass.
//
//     fuzz_seed_replay tunnel_host_stream_parser fuzz/seeds/tunnel_host_stream_parser
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string_view>
#include <vector>

#include "fuzz_seed_targets.hpp"

namespace {

int replay(FuzzTarget target, const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", file.c_str());
        return 1;
    }
    const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A copy of exactly the input's size, as libFuzzer hands it over.
    const std::vector<std::uint8_t> input(bytes);
    target(input.data(), input.size());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET FILE-OR-FOLDER...\n", argv[0]);
        return 2;
    }
    const std::string_view name = argv[1];
    const auto* found = std::find_if(std::begin(fuzzTargets), std::end(fuzzTargets),
                                     [&](const auto& entry) { return entry.name == name; });
    if (found == std::end(fuzzTargets)) {
        std::fprintf(stderr, "no target %s\n", argv[1]);
        return 2;
    }
    int inputs = 0;
    for (int i = 2; i < argc; ++i) {
        std::vector<std::filesystem::path> files;
        if (std::filesystem::is_directory(argv[i])) {
            for (const auto& entry : std::filesystem::directory_iterator(argv[i])) {
                if (entry.is_regular_file()) files.push_back(entry.path());
            }
            std::sort(files.begin(), files.end());
        } else {
            files.emplace_back(argv[i]);
        }
        for (const auto& file : files) {
            if (replay(found->run, file) != 0) return 1;
            ++inputs;
        }
    }
    if (inputs == 0) {
        std::fprintf(stderr, "no inputs\n");
        return 1;
    }
    std::printf("%s: %d inputs passed\n", argv[1], inputs);
    return 0;
}
