#include "platform/store/defaults_store.hpp"

#include <cerrno>
#include <cmath>
#include <fcntl.h>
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

Json parseObject(const Bytes& bytes) {
    try {
        Json parsed = json::parse(bytes);
        if (parsed.is_object()) return parsed;
    } catch (const Error&) {
        // Not JSON, or nested too deep to be ours: no defaults.
    }
    return Json::object();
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

// The object a write starts from. A file that could not be read for a passing
// reason (no descriptors left, an I/O error) fails the write rather than being
// replaced by an object that holds only the new key. A file over the size
// limit cannot have been written by a store (writes never pass it); it is
// replaced like any other file that holds no defaults.
Json readObjectForWrite(const std::filesystem::path& file) {
    Bytes bytes;
    const int status = readFileBytes(file, bytes);
    if (status == -ENOENT || status == -EFBIG) return Json::object();
    if (status != 0) throw fileError(-status, "Cannot read " + file.string());
    return parseObject(bytes);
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

DefaultsStore::DefaultsStore(std::filesystem::path file) : file_(std::move(file)) {}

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
    Json object = readObjectForWrite(file_);
    change(object);
    // A file that reads could not load would lose every key on the next
    // write: such a write fails and the file stays as it was.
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
