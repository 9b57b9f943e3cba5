#include "platform/store/defaults_store.hpp"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <fcntl.h>
#include <optional>
#include <unistd.h>

#include "platform/core/error.hpp"
#include "platform/core/json_codec.hpp"
#include "platform/store/atomic_file.hpp"

namespace qm {
namespace {

using json::Json;

// The defaults hold small values; a larger file is not ours to load.
constexpr std::size_t maximumFileSize = 8 * 1024 * 1024;
constexpr std::string_view dataKey = "data";

// The object the bytes hold, or none with what is wrong with them.
std::optional<Json> loadObject(const Bytes& bytes, std::string& problem) {
    try {
        Json parsed = json::parse(bytes);
        if (parsed.is_object()) return parsed;
        problem = "it holds no JSON object";
    } catch (const Error& error) {
        // Not JSON, or nested too deep to be ours.
        problem = error.text();
    }
    return std::nullopt;
}

Json parseObject(const Bytes& bytes) {
    std::string ignored;
    return loadObject(bytes, ignored).value_or(Json::object());
}

// Reads the file from its folder, which must be private to this user: a
// folder someone else made or may write to holds no defaults of ours.
int readFileBytes(const std::filesystem::path& file, Bytes& bytes) {
    if (!file.is_absolute()) return -EINVAL;
    const int directory = atomicfile::openPrivateDirectory(file.parent_path());
    if (directory < 0) return directory;
    const int status = atomicfile::readFileAt(directory, file.filename().string(), bytes, maximumFileSize);
    ::close(directory);
    return status;
}

Json readObject(const std::filesystem::path& file) {
    Bytes bytes;
    if (readFileBytes(file, bytes) != 0) return Json::object();
    return parseObject(bytes);
}

// The time in a kept file's name: UTC, to the second.
std::string stamp() {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return std::string(text, length);
}

// Moves the entry `name` aside to "<name>.unreadable-<time>" (with "-1",
// "-2", ... when that is taken), never over another entry: 0 and its new name
// in `aside`, or an errno value.
int keepAside(int directory, const std::string& name, std::string& aside) {
    const std::string base = name + ".unreadable-" + stamp();
    for (int attempt = 0; attempt < 100; ++attempt) {
        aside = attempt == 0 ? base : base + "-" + std::to_string(attempt);
        if (::renameat2(directory, name.c_str(), directory, aside.c_str(), RENAME_NOREPLACE) == 0) return 0;
        if (errno != EEXIST) return errno;
    }
    return EEXIST;
}

// The object a write starts from. A file that could not be read for a passing
// reason (no descriptors left, an I/O error) or that is no regular file fails
// the write rather than being replaced by an object that holds only the new
// key. A file whose content cannot be loaded (over the size limit, as an
// older build could write; nested too deep; not a JSON object) would lose
// every key it holds if it were replaced: it is kept aside under a name that
// says so, the move is logged, and the write starts from an empty object.
Json readObjectForWrite(const std::filesystem::path& file, const Logger& logger) {
    const int directory = atomicfile::openPrivateDirectory(file.parent_path());
    if (directory < 0) throw fileError(-directory, "Cannot read " + file.string());
    const std::string name = file.filename().string();
    Bytes bytes;
    const int status = atomicfile::readFileAt(directory, name, bytes, maximumFileSize);
    std::optional<Json> object;
    std::string problem;
    if (status == -ENOENT || (status == 0 && bytes.empty())) {
        object = Json::object();  // nothing to lose
    } else if (status == 0) {
        object = loadObject(bytes, problem);
    } else if (status == -EFBIG) {
        problem = "it is larger than " + std::to_string(maximumFileSize) + " bytes";
    }
    const bool unloadable = !object && (status == 0 || status == -EFBIG);
    std::string aside;
    const int asideFailure = unloadable ? keepAside(directory, name, aside) : 0;
    ::close(directory);

    if (object) return std::move(*object);
    if (!unloadable) throw fileError(-status, "Cannot read " + file.string());
    if (asideFailure != 0) throw fileError(asideFailure, "Cannot keep the unreadable " + file.string() + " aside");
    logger.error("The defaults file " + file.string() + " cannot be read (" + problem + "); it is kept as " +
                 (file.parent_path() / aside).string() + " and the defaults start empty");
    return Json::object();
}

const Json* find(const Json& object, std::string_view key) {
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

template <class T, class Extract>
DefaultsLookup<T> lookup(const std::filesystem::path& file, std::string_view key, Extract extract) {
    const Json object = readObject(file);
    DefaultsLookup<T> result;
    const Json* value = find(object, key);
    if (!value) return result;
    result.value = extract(*value);
    result.status = result.value ? DefaultsStatus::present : DefaultsStatus::wrongType;
    return result;
}

}  // namespace

DefaultsStore::DefaultsStore(std::filesystem::path file, Logger logger)
    : file_(std::move(file)), logger_(std::move(logger)) {}

DefaultsLookup<std::string> DefaultsStore::string(std::string_view key) const {
    return lookup<std::string>(file_, key, [](const Json& v) -> std::optional<std::string> {
        if (!v.is_string()) return std::nullopt;
        return v.get<std::string>();
    });
}

DefaultsLookup<Bytes> DefaultsStore::data(std::string_view key) const {
    return lookup<Bytes>(file_, key, [](const Json& v) -> std::optional<Bytes> {
        if (!v.is_object() || v.size() != 1) return std::nullopt;
        const Json* text = find(v, dataKey);
        if (!text || !text->is_string()) return std::nullopt;
        return base64::decode(text->get_ref<const std::string&>());
    });
}

DefaultsLookup<bool> DefaultsStore::boolean(std::string_view key) const {
    return lookup<bool>(file_, key, [](const Json& v) -> std::optional<bool> {
        if (!v.is_boolean()) return std::nullopt;
        return v.get<bool>();
    });
}

DefaultsLookup<double> DefaultsStore::number(std::string_view key) const {
    return lookup<double>(file_, key, [](const Json& v) -> std::optional<double> {
        if (!v.is_number()) return std::nullopt;
        return v.get<double>();
    });
}

bool DefaultsStore::contains(std::string_view key) const { return find(readObject(file_), key) != nullptr; }

template <class Change>
void DefaultsStore::write(Change change) {
    if (!file_.is_absolute()) throw fileError(EINVAL, "The defaults file has no absolute path");
    const auto directory = file_.parent_path();
    if (int status = atomicfile::ensureDirectory(directory, 0700, false); status != 0) {
        throw fileError(-status, "Cannot create the folder of " + file_.string());
    }
    atomicfile::ExclusiveLock lock(file_.string() + ".lock", false);
    if (lock.status() != 0) throw fileError(-lock.status(), "Cannot lock " + file_.string());
    Json object = readObjectForWrite(file_, logger_);
    change(object);
    const Bytes text = toBytes(json::detail::dump(object));
    if (text.size() > maximumFileSize) throw fileError(EFBIG, "The defaults would grow too large: " + file_.string());
    const int directoryFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directoryFd < 0) throw fileError(errno, "Cannot open the folder of " + file_.string());
    const int status = atomicfile::replaceFileAt(directoryFd, file_.filename().string(), text, 0600);
    ::close(directoryFd);
    if (status != 0) throw fileError(-status, "Cannot write " + file_.string());
}

void DefaultsStore::setString(std::string_view key, std::string_view value) {
    write([&](Json& object) { object[std::string(key)] = std::string(value); });
}

void DefaultsStore::setData(std::string_view key, const Bytes& value) {
    write([&](Json& object) { object[std::string(key)] = Json{{std::string(dataKey), base64::encode(value)}}; });
}

void DefaultsStore::setBool(std::string_view key, bool value) {
    write([&](Json& object) { object[std::string(key)] = value; });
}

void DefaultsStore::setNumber(std::string_view key, double value) {
    if (!std::isfinite(value)) throw fileError(EINVAL, "Cannot store a number that is not finite");
    write([&](Json& object) { object[std::string(key)] = value; });
}

void DefaultsStore::remove(std::string_view key) {
    write([&](Json& object) { object.erase(std::string(key)); });
}

}  // namespace qm
