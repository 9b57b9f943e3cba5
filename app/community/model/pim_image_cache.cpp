#include "app/community/model/pim_image_cache.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/community/model/photo_probe.hpp"
#include "platform/core/process_identity.hpp"
#include "platform/crypto/sha256.hpp"
#include "platform/runtime/uncancelled.hpp"
#include "platform/store/atomic_file.hpp"

namespace qm {

namespace asio = boost::asio;

namespace {

// A caller waiting on a download, with the executor it resumes on.
struct Waiter {
    asio::any_io_executor executor;
    asio::any_completion_handler<void(std::exception_ptr, PimImageCache::Photo)> handler;
};

void resume(Waiter waiter, std::exception_ptr error, PimImageCache::Photo photo) {
    auto executor = waiter.executor;
    asio::post(executor, [handler = std::move(waiter.handler), error, photo = std::move(photo)]() mutable {
        std::move(handler)(error, std::move(photo));
    });
}

// Read through this_coro::cancellation_state, which never throws: awaiting
// anything else once cancelled makes Asio throw its own error instead of ours.
bool cancelled(const asio::cancellation_state& state) { return state.cancelled() != asio::cancellation_type::none; }

Date modificationDate(const struct stat& st) {
    return Date::fromUnix(static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9);
}

// The cache folder, opened for one step only when it belongs to this user
// and is closed to others (as the stores' folders); every file of the cache
// is reached through it.
class Folder {
public:
    explicit Folder(const std::filesystem::path& root) : fd_(atomicfile::openPrivateDirectory(root)) {}
    ~Folder() {
        if (fd_ >= 0) ::close(fd_);
    }
    Folder(const Folder&) = delete;
    Folder& operator=(const Folder&) = delete;

    bool open() const noexcept { return fd_ >= 0; }
    // 0, or why the folder is not used (-ENOENT, -EPERM for a foreign or open one, ...).
    int status() const noexcept { return fd_ < 0 ? fd_ : 0; }
    int fd() const noexcept { return fd_; }

private:
    int fd_;
};

// Sets the modification (and access) time; errors are ignored.
void touch(const Folder& folder, const std::string& name, Date when) {
    if (!folder.open()) return;
    const double unix = when.unixSeconds();
    const double whole = std::floor(unix);
    struct timespec times[2];
    times[0].tv_sec = static_cast<time_t>(whole);
    times[0].tv_nsec = static_cast<long>((unix - whole) * 1e9);
    times[1] = times[0];
    (void)::utimensat(folder.fd(), name.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

void removeFile(const Folder& folder, const std::string& name) {
    if (folder.open()) (void)::unlinkat(folder.fd(), name.c_str(), 0);
}

// Writes through a temporary entry renamed over the file, so a reader sees
// the old file or the new one; no flush to disk: a lost file is loaded again.
bool writeAtomically(const Folder& folder, const std::string& name, const Bytes& content) {
    if (!folder.open()) return false;
    const std::string temporary = "." + name + ".tmp";
    const int fd = ::openat(folder.fd(), temporary.c_str(),
                            O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    while (written < content.size()) {
        const ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    const bool sealed = written == content.size() && ::fchmod(fd, 0600) == 0;
    const bool closed = ::close(fd) == 0;
    if (!sealed || !closed || ::renameat(folder.fd(), temporary.c_str(), folder.fd(), name.c_str()) != 0) {
        (void)::unlinkat(folder.fd(), temporary.c_str(), 0);
        return false;
    }
    return true;
}

}  // namespace

struct PimImageCache::Flight {
    std::uint64_t id = 0;
    // The download's own strand, where its cancellation is emitted.
    asio::any_io_executor strand;
    asio::cancellation_signal cancel;
    // On the cache's strand.
    bool cancelled = false;
    bool done = false;
    std::exception_ptr error;
    Photo photo;
    std::vector<Waiter> waiters;
};

struct PimImageCache::Outcome {
    Photo photo;
    bool started = false;  // this caller started the download
};

std::shared_ptr<PimImageCache> PimImageCache::create(Options options) {
    return std::shared_ptr<PimImageCache>(new PimImageCache(std::move(options)));
}

PimImageCache::PimImageCache(Options options)
    : executor_(options.executor),
      strand_(asio::make_strand(options.executor)),
      root_(std::move(options.root)),
      clock_(options.clock ? std::move(options.clock) : Clock::system()),
      logger_(std::move(options.logger)) {}

std::filesystem::path PimImageCache::standardRoot(const Places& places) {
    return places.cachesDirectory / directoryName;
}

std::string PimImageCache::key(std::string_view scope, std::string_view path) {
    std::string text;
    text.reserve(scope.size() + 1 + path.size());
    text.append(scope).push_back('\0');
    text.append(path);
    return sha256Hex(std::string_view(text));
}

Error PimImageCache::corruptFileError() { return fileError(EBADMSG, "The photo is damaged or in an unknown format"); }

bool PimImageCache::isCorruptFileError(const Error& error) noexcept { return error.is(ErrorDomain::file, EBADMSG); }

asio::awaitable<PimImageCache::Photo> PimImageCache::data(std::string scope, std::string path, Loader load) {
    if (cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
    auto self = shared_from_this();
    Outcome outcome = co_await asio::co_spawn(strand_, self->lookup(key(scope, path), std::move(load)),
                                              uncancelledAwaitable());
    // The starter of a download that was cancelled meanwhile ends as
    // cancelled; the bytes are stored all the same.
    if (outcome.started && cancelled(co_await asio::this_coro::cancellation_state)) throw cancelledError();
    co_return std::move(outcome.photo);
}

asio::awaitable<PimImageCache::Outcome> PimImageCache::lookup(std::string key, Loader load) {
    // The caller's cancellation must not cut a wait short: waiting on a
    // download goes on until it ends.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (!prepared_) {
        prepared_ = true;
        prepareDirectory();
        trimDisk();
    }
    const Date now = clock_->now();

    if (auto it = memory_.find(key); it != memory_.end()) {
        if (now - it->second.used < maxAge) {
            it->second.used = now;
            touch(Folder(root_), key, now);
            co_return Outcome{it->second.data, false};
        }
        memoryBytes_ -= it->second.data->size();
        memory_.erase(it);
    }

    if (const Folder folder(root_); folder.open()) {
        Bytes content;
        struct stat st {};
        bool hit = ::fstatat(folder.fd(), key.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
                   now - modificationDate(st) < maxAge && static_cast<std::uint64_t>(st.st_size) <= maximumFileSize &&
                   atomicfile::readFileAt(folder.fd(), key, content, maximumFileSize) == 0 &&
                   content.size() > digestSize;
        if (hit) {
            const Bytes digest(content.begin(), content.begin() + digestSize);
            auto payload = std::make_shared<Bytes>(content.begin() + digestSize, content.end());
            hit = sha256(*payload) == digest && PhotoProbe::isAcceptable(*payload);
            if (hit) {
                touch(folder, key, now);
                remember(payload, key, now);
                co_return Outcome{std::move(payload), false};
            }
        }
        removeFile(folder, key);
    }

    if (auto it = flights_.find(key); it != flights_.end()) {
        auto flight = it->second;
        Photo photo = co_await wait(flight);
        co_return Outcome{std::move(photo), false};
    }

    auto flight = std::make_shared<Flight>();
    flight->id = ++nextFlightID_;
    flight->strand = asio::make_strand(executor_);
    flights_[key] = flight;
    auto self = shared_from_this();
    // The waiters hold their frames, which hold the cache and the flight.
    // When the download's end can no longer arrive (its executor ended and
    // dropped the run or the hand-over to the cache's strand), the waiters
    // are dropped with it, or they, the flight and the cache would keep one
    // another forever. Nothing runs on the ended executor then.
    std::shared_ptr<void> abandoned(nullptr, [weak = std::weak_ptr<Flight>(flight)](void*) {
        if (auto ended = weak.lock(); ended && !ended->done) ended->waiters.clear();
    });
    asio::co_spawn(flight->strand, runFlight(self, flight, key, epoch_, std::move(load)),
                   asio::bind_cancellation_slot(flight->cancel.slot(), [self, flight, abandoned = std::move(abandoned)](
                                                                           std::exception_ptr error, Photo photo) mutable {
                       asio::dispatch(self->strand_, [self, flight, abandoned = std::move(abandoned), error,
                                                      photo = std::move(photo)]() mutable {
                           flight->done = true;
                           flight->error = error;
                           flight->photo = std::move(photo);
                           auto waiters = std::move(flight->waiters);
                           flight->waiters.clear();
                           for (auto& waiter : waiters) resume(std::move(waiter), error, flight->photo);
                       });
                   }));

    std::exception_ptr failure;
    Photo photo;
    try {
        photo = co_await wait(flight);
    } catch (...) {
        failure = std::current_exception();
    }
    finishFlight(key, flight->id);
    if (failure) std::rethrow_exception(failure);
    co_return Outcome{std::move(photo), true};
}

asio::awaitable<PimImageCache::Photo> PimImageCache::runFlight(std::shared_ptr<PimImageCache> self,
                                                               std::shared_ptr<Flight> flight, std::string key,
                                                               std::int64_t epoch, Loader load) {
    // The loader sees the download's cancellation through its own operations.
    co_await asio::this_coro::throw_if_cancelled(false);
    Bytes bytes = co_await load();
    // Back on the cache's strand: the cancellation check and the store run
    // with nothing in between, so a removeAll() comes either before (and the
    // bytes are dropped) or after the store.
    co_return co_await asio::co_spawn(
        self->strand_,
        [](std::shared_ptr<PimImageCache> self, std::shared_ptr<Flight> flight, std::string key, std::int64_t epoch,
           Bytes bytes) -> asio::awaitable<Photo> {
            if (flight->cancelled) throw cancelledError();
            co_return self->store(std::move(bytes), key, epoch);
        }(self, flight, std::move(key), epoch, std::move(bytes)),
        uncancelledAwaitable());
}

asio::awaitable<PimImageCache::Photo> PimImageCache::wait(std::shared_ptr<Flight> flight) {
    // No cancellation handler: a waiter is never cut short.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(std::exception_ptr, Photo)>(
        [this, flight](auto handler) {
            asio::any_io_executor executor = asio::get_associated_executor(handler, strand_);
            Waiter waiter{std::move(executor), std::move(handler)};
            if (flight->done) {
                resume(std::move(waiter), flight->error, flight->photo);
            } else {
                flight->waiters.push_back(std::move(waiter));
            }
        },
        asio::use_awaitable);
}

PimImageCache::Photo PimImageCache::store(Bytes bytes, const std::string& key, std::int64_t epoch) {
    if (epoch != epoch_) throw cancelledError();
    if (!PhotoProbe::isAcceptable(bytes)) throw corruptFileError();
    const Date now = clock_->now();
    auto photo = std::make_shared<const Bytes>(std::move(bytes));
    remember(photo, key, now);

    Bytes content = sha256(*photo);
    content.insert(content.end(), photo->begin(), photo->end());
    prepareDirectory();
    if (const Folder folder(root_); writeAtomically(folder, key, content)) touch(folder, key, now);
    trimDisk();
    return photo;
}

void PimImageCache::remember(Photo photo, const std::string& key, Date now) {
    if (auto it = memory_.find(key); it != memory_.end()) memoryBytes_ -= it->second.data->size();
    memoryBytes_ += photo->size();
    memory_[key] = Entry{std::move(photo), now};
    if (memoryBytes_ <= memoryLimit) return;
    std::vector<std::pair<Date, std::string>> byAge;
    byAge.reserve(memory_.size());
    for (const auto& [k, entry] : memory_) byAge.emplace_back(entry.used, k);
    std::stable_sort(byAge.begin(), byAge.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [used, k] : byAge) {
        if (memoryBytes_ <= memoryLimit) break;
        auto it = memory_.find(k);
        memoryBytes_ -= it->second.data->size();
        memory_.erase(it);
    }
}

void PimImageCache::prepareDirectory() {
    int status = 0;
    {
        const Folder folder(root_);
        status = folder.status();
        if (folder.open()) (void)::fchmod(folder.fd(), 0700);
    }
    if (status == -ENOENT) {
        // Made 0700 with its missing parents; one that someone else made
        // meanwhile is refused below.
        (void)atomicfile::ensureDirectory(root_, 0700, true);
        status = Folder(root_).status();
    }
    if (status == 0) {
        folderRefused_ = false;
        return;
    }
    // Others could read the photos there, or plant any photo under any key.
    if (status == -EPERM && !folderRefused_) {
        folderRefused_ = true;
        logger_.error("The photo cache folder " + root_.string() +
                      " belongs to another user or is open to others; photos are kept in memory only");
    }
}

void PimImageCache::trimDisk() {
    struct Kept {
        std::string name;
        Date date;
        std::uint64_t size;
    };
    std::vector<Kept> kept;
    const Date now = clock_->now();
    const int dirFd = atomicfile::openPrivateDirectory(root_);
    if (dirFd < 0) return;
    DIR* dir = ::fdopendir(dirFd);
    if (!dir) {
        ::close(dirFd);
        return;
    }
    std::vector<std::string> stale;
    while (const dirent* item = ::readdir(dir)) {
        const std::string name = item->d_name;
        if (name == "." || name == "..") continue;
        struct stat st {};
        if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
        const Date date = modificationDate(st);
        if (now - date >= maxAge) {
            stale.push_back(name);
        } else {
            kept.push_back({name, date, static_cast<std::uint64_t>(st.st_size)});
        }
    }
    for (const auto& name : stale) (void)::unlinkat(dirFd, name.c_str(), 0);
    std::uint64_t total = 0;
    for (const auto& k : kept) total += k.size;
    if (total > diskLimit) {
        std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.date < b.date; });
        for (const auto& k : kept) {
            if (total <= diskLimit) break;
            (void)::unlinkat(dirFd, k.name.c_str(), 0);
            total -= k.size;
        }
    }
    ::closedir(dir);
}

void PimImageCache::finishFlight(const std::string& key, std::uint64_t id) {
    if (auto it = flights_.find(key); it != flights_.end() && it->second->id == id) flights_.erase(it);
}

void PimImageCache::cancelFlight(const std::shared_ptr<Flight>& flight) {
    flight->cancelled = true;
    // Emitted on the download's own strand, where its operations run.
    asio::post(flight->strand, [flight] { flight->cancel.emit(asio::cancellation_type::terminal); });
}

asio::awaitable<void> PimImageCache::remove(std::string scope, std::string path) {
    auto self = shared_from_this();
    co_await asio::co_spawn(
        strand_,
        [](std::shared_ptr<PimImageCache> self, std::string key) -> asio::awaitable<void> {
            if (auto it = self->flights_.find(key); it != self->flights_.end()) {
                self->cancelFlight(it->second);
                self->flights_.erase(it);
            }
            if (auto it = self->memory_.find(key); it != self->memory_.end()) {
                self->memoryBytes_ -= it->second.data->size();
                self->memory_.erase(it);
            }
            removeFile(Folder(self->root_), key);
            co_return;
        }(self, key(scope, path)),
        uncancelledAwaitable());
}

asio::awaitable<void> PimImageCache::removeAll() {
    auto self = shared_from_this();
    co_await asio::co_spawn(
        strand_,
        [](std::shared_ptr<PimImageCache> self) -> asio::awaitable<void> {
            ++self->epoch_;
            for (const auto& [key, flight] : self->flights_) self->cancelFlight(flight);
            self->flights_.clear();
            self->memory_.clear();
            self->memoryBytes_ = 0;
            // Only a folder of this user's own: someone else's is left alone.
            struct stat st {};
            if (::lstat(self->root_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) {
                std::error_code ignored;
                std::filesystem::remove_all(self->root_, ignored);
            }
            self->prepared_ = false;
            co_return;
        }(self),
        uncancelledAwaitable());
}

asio::awaitable<PimImageCache::Stats> PimImageCache::stats() {
    auto self = shared_from_this();
    co_return co_await asio::co_spawn(
        strand_,
        [](std::shared_ptr<PimImageCache> self) -> asio::awaitable<Stats> {
            std::size_t waiters = 0;
            for (const auto& [key, flight] : self->flights_) waiters += flight->waiters.size();
            co_return Stats{self->memoryBytes_, self->memory_.size(), self->flights_.size(), waiters, self->epoch_};
        }(self),
        uncancelledAwaitable());
}

}  // namespace qm
