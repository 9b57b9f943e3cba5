#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/bytes.hpp"
#include "platform/log/logger.hpp"

namespace qm {

// What a typed read of the defaults found.
enum class DefaultsStatus { present, absent, wrongType };

template <class T>
struct DefaultsLookup {
    DefaultsStatus status = DefaultsStatus::absent;
    std::optional<T> value;  // set exactly when status is present

    bool isAbsent() const noexcept { return status == DefaultsStatus::absent; }
    bool isWrongType() const noexcept { return status == DefaultsStatus::wrongType; }
};

// The user defaults: one JSON object in one file per user (per program role),
// shared by every process of that user (the app and its browser host). Values
// are JSON strings, booleans and numbers; byte strings are kept as
// {"data": "<standard Base64>"} so that they are never mistaken for text.
//
// Reads take no lock: every write replaces the whole file atomically, so a
// reader sees the old file or the new one. A write is a read-modify-write under
// an exclusive flock on "<file>.lock", so two processes writing different keys
// lose neither. A missing or unreadable file reads as empty. A file whose
// content cannot be loaded (not a JSON object, nested too deep, over 8 MiB)
// is never replaced by less: the next write moves it aside to
// "<file>.unreadable-<UTC time>", logs that, and starts from an empty object.
// One that cannot be read at the moment of a write (an I/O error, no
// descriptors left, no regular file) fails that write and is kept. The file
// is at most 8 MiB: a write that would make it larger fails and keeps it.
// Its folder must belong to this user and be closed to others: in any other
// folder reads find nothing and writes fail (EPERM). A FIFO or other entry at
// the file's name is never waited on.
class DefaultsStore {
public:
    // The store of `file`; a program's is at its places' defaults file (see
    // CoreServices::defaults). `logger` hears of a file kept aside.
    explicit DefaultsStore(std::filesystem::path file, Logger logger = {});

    const std::filesystem::path& file() const noexcept { return file_; }

    DefaultsLookup<std::string> string(std::string_view key) const;
    DefaultsLookup<Bytes> data(std::string_view key) const;
    DefaultsLookup<bool> boolean(std::string_view key) const;
    DefaultsLookup<double> number(std::string_view key) const;
    bool contains(std::string_view key) const;

    // Each write throws a qm::Error of the file domain when the file cannot be
    // written (EFBIG when it would pass the size limit); the file then keeps
    // its previous content.
    void setString(std::string_view key, std::string_view value);
    void setData(std::string_view key, const Bytes& value);
    void setBool(std::string_view key, bool value);
    // Throws a qm::Error of the file domain (EINVAL) for a value that is not finite.
    void setNumber(std::string_view key, double value);
    void remove(std::string_view key);

private:
    template <class Change>
    void write(Change change);

    std::filesystem::path file_;
    Logger logger_;
};

}  // namespace qm
