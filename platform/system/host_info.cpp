/*
 * Builds two display strings for the host: an operating system line from os-release and uname, and
 * a machine model from the DMI entry in sysfs. File reads go through one helper with a size limit,
 * and an unreadable source makes its part of the answer empty instead of raising an error. The
 * os-release text is parsed line by line, and the value found is then unquoted.
 */
#include "platform/system/host_info.hpp"

#include <sys/utsname.h>

#include <fstream>
#include <iterator>
#include <optional>

namespace qm::HostInfo {
namespace {

// A file longer than `limit` is cut there, not refused. Reaching the end of the file sets failbit
// but not badbit, so a short file still counts as read.
std::optional<std::string> readFile(const char* path, std::size_t limit) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    char c;
    while (text.size() < limit && in.get(c)) text.push_back(c);
    if (in.bad()) return std::nullopt;
    return text;
}

std::string unquote(std::string_view value) {
    // The size check keeps a lone quote character from serving as both its opening and closing
    // quote.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        const char quote = value.front();
        value = value.substr(1, value.size() - 2);
        std::string out;
        for (std::size_t i = 0; i < value.size(); ++i) {
            // Backslashes escape only inside double quotes: "a\$b" gives a$b, while 'a\$b' keeps
            // its backslash. A backslash in last place has nothing to escape and stays.
            if (quote == '"' && value[i] == '\\' && i + 1 < value.size()) ++i;
            out.push_back(value[i]);
        }
        return out;
    }
    return std::string(value);
}

}  // namespace

std::string prettyNameFromOsRelease(std::string_view text) {
    constexpr std::string_view key = "PRETTY_NAME=";
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // For a last line without a line break this moves past the end of the text, which ends the
        // loop.
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.substr(0, key.size()) == key) return unquote(line.substr(key.size()));
    }
    return {};
}

std::string operatingSystemVersionString() {
    std::string name;
    // The second path is tried when the first is unreadable or yields no name.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        if (auto text = readFile(path, 16 * 1024)) {
            name = prettyNameFromOsRelease(*text);
            if (!name.empty()) break;
        }
    }
    utsname uts{};
    std::string kernel;
    if (uname(&uts) == 0) kernel = std::string(uts.sysname) + " " + uts.release;
    if (name.empty()) return kernel;
    if (kernel.empty()) return name;
    return name + " (" + kernel + ")";
}

std::string hardwareModel() {
    auto text = readFile("/sys/class/dmi/id/product_name", 256);
    if (!text) return {};
    // Cut at the zero byte first: a line break in front of it becomes the last character only
    // then, and the trimming below can reach it.
    if (auto zero = text->find('\0'); zero != std::string::npos) text->resize(zero);
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r' || text->back() == ' ')) text->pop_back();
    return *text;
}

}  // namespace qm::HostInfo
