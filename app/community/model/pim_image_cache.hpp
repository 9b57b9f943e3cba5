#pragma once

// PimImageCache: the bytes of the community's photos (post photos, avatars,
// support pictures), kept in memory and in a folder of files, with one
// shared download per photo however many callers ask at once.
//
//     auto root = qm::PimImageCache::standardRoot(identity.places);
//     auto cache = qm::PimImageCache::create({runtime.executor(), root, clock});
//     auto photo = co_await cache->data(token, "posts/abc/image", loader);
//
// A photo is named by its key: the lower-case hexadecimal SHA-256 of the
// scope (the access token), one NUL byte and the request path, so two
// accounts never share an entry. The same key names the memory entry, the
// running download and the file.
//
// Memory holds at most 32 MiB after each insert, the folder at most 200 MiB
// after each store, both evicting the least recently used first; a photo not
// used for 30 days is stale in both. The folder is created 0700; each file
// (0600, written atomically) is the 32-byte SHA-256 of the photo followed by
// the photo, and its modification time is the photo's last use. A file that
// is stale, too short or long, fails its digest or holds no acceptable photo
// (PhotoProbe: sound headers and image data that decodes) is deleted and the
// photo loaded again. File-system errors are never reported. A folder that
// belongs to another user or that others may write to is never read, written
// or deleted: the cache then keeps photos in memory only and logs that once.
//
// data() outcomes: the photo; the caller's own cancellation (before the call,
// or when it started the download and was cancelled while waiting: the bytes
// are stored all the same); the loader's error; a cancellation error when the
// download was cancelled by remove()/removeAll(); corruptFileError() when the
// loaded bytes are no acceptable photo (nothing is stored). Every caller
// waiting on one download gets the same outcome, and a caller that joined a
// download keeps waiting for it even when it is cancelled: waiting never
// cancels the download. Only remove() and removeAll() do; bytes loaded by a
// download that started before a removeAll() are never stored.
//
// An actor: its state and every file operation live on one strand; the
// loader runs off it. Operations may be awaited from any executor.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "platform/core/bytes.hpp"
#include "platform/core/date.hpp"
#include "platform/core/error.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/log/logger.hpp"
#include "platform/runtime/clock.hpp"

namespace qm {

class PimImageCache : public std::enable_shared_from_this<PimImageCache> {
public:
    using Photo = std::shared_ptr<const Bytes>;
    // Must be safe to run off the cache's strand.
    using Loader = std::function<boost::asio::awaitable<Bytes>()>;

    static constexpr std::string_view directoryName = "QuillmerePhotoCache-v1";
    static constexpr std::uint64_t diskLimit = 209'715'200;
    static constexpr std::uint64_t memoryLimit = 33'554'432;
    static constexpr double maxAge = 2'592'000;
    static constexpr std::size_t digestSize = 32;
    static constexpr std::uint64_t maximumFileSize = 8'388'608 + digestSize;

    struct Options {
        boost::asio::any_io_executor executor;  // the strand is made on it; downloads run on it
        std::filesystem::path root;             // the cache folder itself
        std::shared_ptr<const Clock> clock;     // wall time of uses and ages
        Logger logger{};                        // hears of a refused folder
    };

    static std::shared_ptr<PimImageCache> create(Options options);
    // The cache folder in a program's `places`: its caches place (under
    // $XDG_CACHE_HOME, or $QUILLMERE_HOME when set) + "QuillmerePhotoCache-v1".
    static std::filesystem::path standardRoot(const Places& places);

    static std::string key(std::string_view scope, std::string_view path);

    // The error of loaded bytes that are no acceptable photo: our stand-in for
    // the platform's corrupt-file error (file domain, EBADMSG).
    static Error corruptFileError();
    static bool isCorruptFileError(const Error& error) noexcept;

    boost::asio::awaitable<Photo> data(std::string scope, std::string path, Loader load);
    // Forgets one photo everywhere and cancels its download.
    boost::asio::awaitable<void> remove(std::string scope, std::string path);
    // Forgets every photo, cancels every download and deletes the folder;
    // the next data() creates it again.
    boost::asio::awaitable<void> removeAll();

    struct Stats {
        std::uint64_t memoryBytes = 0;
        std::size_t memoryEntries = 0;
        std::size_t flights = 0;
        std::size_t waiters = 0;  // callers waiting on running downloads
        std::int64_t epoch = 0;
    };
    boost::asio::awaitable<Stats> stats();

    const std::filesystem::path& root() const noexcept { return root_; }

private:
    struct Entry {
        Photo data;
        Date used;
    };
    struct Flight;
    struct Outcome;

    explicit PimImageCache(Options options);

    boost::asio::awaitable<Outcome> lookup(std::string key, Loader load);
    static boost::asio::awaitable<Photo> runFlight(std::shared_ptr<PimImageCache> self, std::shared_ptr<Flight> flight,
                                                   std::string key, std::int64_t epoch, Loader load);
    boost::asio::awaitable<Photo> wait(std::shared_ptr<Flight> flight);
    Photo store(Bytes bytes, const std::string& key, std::int64_t epoch);
    void remember(Photo photo, const std::string& key, Date now);
    void prepareDirectory();
    void trimDisk();
    void finishFlight(const std::string& key, std::uint64_t id);
    void cancelFlight(const std::shared_ptr<Flight>& flight);

    boost::asio::any_io_executor executor_;
    boost::asio::any_io_executor strand_;
    std::filesystem::path root_;
    std::shared_ptr<const Clock> clock_;
    Logger logger_;

    // On the strand only.
    std::map<std::string, Entry> memory_;
    std::uint64_t memoryBytes_ = 0;
    std::map<std::string, std::shared_ptr<Flight>> flights_;
    std::int64_t epoch_ = 0;
    bool prepared_ = false;
    bool folderRefused_ = false;  // logged once until the folder is usable again
    std::uint64_t nextFlightID_ = 0;
};

}  // namespace qm
