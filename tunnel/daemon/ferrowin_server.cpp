/*
 * Serves the tunnel host to local programs over a Unix stream socket, each user seen under the uid
 * the kernel reports. The accept loop runs on the server's strand and gives every admitted client
 * a strand of its own, where its bytes become JSON requests. Requests hop to the host's queue, are
 * answered there, and the replies are posted back to the client's strand to be written in order.
 * Status changes take the same way back as events to the owner's subscribed connections. Admission
 * counts and unfinished-message memory are shared by all connections and guarded by one mutex.
 * start() must succeed before clients are served, and stop() also removes the socket path.
 */
#include "tunnel/daemon/ferrowin_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <chrono>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "platform/store/atomic_file.hpp"
#include "platform/tunnelhost/tunnel_host_stream_parser.hpp"

namespace qm {

namespace asio = boost::asio;
using Json = nlohmann::ordered_json;
using Limits = FerrowinServer::Limits;
using tunnelhost::HostErrorCode;
using tunnelhost::hostError;

namespace {

std::string client(uid_t uid) { return "Client uid=" + std::to_string(uid); }

// What every connection shares: how many connections each user holds and
// in all, and the memory of each user's unfinished messages. Any thread.
class Admissions {
public:
    // The limits are copied, so the object stays valid for connections that outlive the server.
    explicit Admissions(const Limits& limits) : limits_(limits) {}

    // Takes a place for a new connection of `uid`, or gives the refusal.
    std::optional<Error> enter(uid_t uid) {
        // Counting and checking happen under one lock, so two clients arriving together cannot
        // both take the last place.
        std::lock_guard guard(lock_);
        auto& count = connections_[uid];
        // Root and the user whose tunnel is up may pass the overall bound, so others who fill
        // every place cannot keep them from controlling the tunnel. The bound per user still holds
        // for them.
        const bool privileged = uid == 0 || (owner_ && *owner_ == uid);
        if (count >= limits_.connectionsPerUser || (total_ >= limits_.connections && !privileged)) {
            // Looking up the count created an entry for a user with no connection. Dropping it
            // keeps refused users from growing the map.
            if (count == 0) connections_.erase(uid);
            return hostError(HostErrorCode::tooManyConnections);
        }
        ++count;
        ++total_;
        return std::nullopt;
    }

    // Undoes one successful enter(). Entries that reach zero are erased, so the map lists only
    // users who are connected.
    void leave(uid_t uid) {
        std::lock_guard guard(lock_);
        auto it = connections_.find(uid);
        if (it == connections_.end()) return;
        --total_;
        if (--it->second == 0) connections_.erase(it);
    }

    // One connection of `uid` now holds `after` bytes instead of `before`;
    // false, and nothing changes, when that takes the user over the bound.
    bool hold(uid_t uid, std::size_t before, std::size_t after) {
        std::lock_guard guard(lock_);
        auto& held = unfinished_[uid];
        // The sum covers all of the user's connections, so only this one's part is exchanged. With
        // 500 bytes held in total, a connection growing from 200 to 450 gives 500 - 200 + 450 =
        // 750.
        const std::size_t next = held - before + after;
        // Only growth can be refused. Shrinking or staying level succeeds even at the bound, which
        // release() and the cleanup after a refusal rely on.
        if (after > before && next > limits_.unfinishedBytesPerUser) {
            if (held == 0) unfinished_.erase(uid);
            return false;
        }
        held = next;
        if (held == 0) unfinished_.erase(uid);
        return true;
    }

    // Names the user who may pass the overall bound; publish() sets it while a tunnel is up and
    // clears it afterwards.
    void setOwner(std::optional<uid_t> owner) {
        std::lock_guard guard(lock_);
        owner_ = owner;
    }

private:
    const Limits limits_;
    std::mutex lock_;
    // Open connections per user; total_ is the sum of these counts, and both change together under
    // the lock.
    std::map<uid_t, std::size_t> connections_;
    std::size_t total_ = 0;
    std::map<uid_t, std::size_t> unfinished_;
    std::optional<uid_t> owner_;
};

// One client. Its socket, parser, outbox and timer belong to its strand.
//
// Reading: a request is taken from the parser only while fewer than
// requestsInFlight of this connection's requests are with the host or have a
// reply not yet written, and while its waiting replies and events stay under
// outboxBytes; otherwise the socket is not read (the client's sends then
// block in its kernel buffers) until written replies make room.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Handler = std::function<void(const std::shared_ptr<Connection>&, Json)>;
    // Runs once the connection is closed; the server then lets it go.
    using Closed = std::function<void(const Connection*)>;

    // The strand must be the socket's own executor, since the flags and queues below have no lock
    // and rely on running there one at a time. The connection must be owned by a shared_ptr before
    // start() is called.
    Connection(asio::local::stream_protocol::socket socket, asio::any_io_executor strand, uid_t uid, Logger logger,
               TimerService& timers, Limits limits, std::shared_ptr<Admissions> admissions)
        : strand_(std::move(strand)),
          socket_(std::move(socket)),
          uid_(uid),
          logger_(std::move(logger)),
          timers_(timers),
          limits_(limits),
          admissions_(std::move(admissions)) {}

    // Covers a connection that goes away without shut() having run; release() acts once, so after
    // shut() this does nothing.
    ~Connection() { release(); }

    uid_t uid() const noexcept { return uid_; }
    bool subscribed() const noexcept { return subscribed_.load(); }
    // Called from the host's queue rather than the strand, hence the atomic flag.
    void subscribe() { subscribed_ = true; }

    void start(Handler handler, Closed closed) {
        handler_ = std::move(handler);
        onClosed_ = std::move(closed);
        // The handlers are stored before the post, so they are in place when the first read runs
        // on the strand.
        asio::post(strand_, [self = shared_from_this()] {
            boost::system::error_code ignored;
            // readable() reads directly after a wait. Were the socket blocking, a wakeup without
            // data would hold up a thread of the executor.
            self->socket_.non_blocking(true, ignored);
            self->read();
        });
    }

    // The reply to one of this connection's requests; from any thread.
    void reply(Json message) {
        asio::post(strand_, [self = shared_from_this(), message = std::move(message)] {
            if (self->closed_) return;
            Bytes bytes;
            try {
                bytes = tunnelhost::encodeMessage(message);
            } catch (const Error& error) {
                // Only a provider reply can outgrow the limit; its request fails.
                bytes = tunnelhost::encodeMessage(tunnelhost::errorReply(message.value("id", std::int64_t{0}), error));
            }
            // The substitute error is queued as a reply too: written() must count this request as
            // finished, or its slot would stay taken.
            self->queue(std::move(bytes), true);
        });
    }

    // An event the client did not ask for; from any thread. A client that
    // lets events pile up unread is closed.
    void event(Json message) {
        asio::post(strand_, [self = shared_from_this(), message = std::move(message)] {
            if (self->closed_) return;
            // The check comes before the new event is added, so one event may carry the sum past
            // the bound and the next one closes the connection. Replies are not counted here,
            // since full() already holds back the requests that cause them.
            if (self->eventBytes_ > self->limits_.outboxBytes) {
                self->logger_.error(client(self->uid_) + " does not read its events; closed");
                self->shut();
                return;
            }
            self->queue(tunnelhost::encodeMessage(message), false);
        });
    }

    void close() {
        // Posting, even from the strand itself, means shut() never runs inside the caller.
        // closeAll() depends on this because it holds the lock that the closed callback takes.
        asio::post(strand_, [self = shared_from_this()] { self->shut(); });
    }

private:
    struct Outgoing {
        Bytes bytes;
        bool reply;
    };

    // True when no further request may be taken. The byte test is strict, so an outbox exactly at
    // the bound still lets one more request in, and its reply may go past the bound.
    bool full() const noexcept {
        return inFlight_ >= limits_.requestsInFlight || outboxBytes_ > limits_.outboxBytes;
    }

    // Waits for the socket to become readable, with at most one wait pending. Nothing is read
    // after a refusal, even while earlier replies are still being written.
    void read() {
        if (closed_ || refused_ || reading_) return;
        reading_ = true;
        // The deadline is set here rather than when bytes arrive, so it runs only while the
        // connection is really listening to its client.
        watchUnfinished();
        socket_.async_wait(asio::socket_base::wait_read,
                           asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error) {
                               self->reading_ = false;
                               if (self->closed_) return;
                               if (error) {
                                   self->shut();
                                   return;
                               }
                               self->readable();
                           }));
    }

    // Reads one chunk and passes it on at once: other connections served by this thread use the
    // same buffer, so nothing in it may be kept past this call.
    void readable() {
        // One buffer per thread: an idle connection holds no read buffer.
        thread_local std::array<std::uint8_t, 64 * 1024> chunk;
        boost::system::error_code error;
        const std::size_t size = socket_.read_some(asio::buffer(chunk), error);
        if (error == asio::error::would_block || error == asio::error::try_again) {
            read();
            return;
        }
        // End of stream arrives as an error too, so an ordinary disconnect ends here; only one
        // that cuts a message short is logged.
        if (error) {
            if (parser_.midMessage()) logger_.info(client(uid_) + " left in the middle of a message");
            shut();
            return;
        }
        parser_.append(std::span<const std::uint8_t>(chunk.data(), size));
        // On failure the share last agreed with the admissions stays in force; refuse() then
        // empties the parser and accounts again.
        if (!account()) {
            refuse(hostError(HostErrorCode::messageTooLarge));
            return;
        }
        take();
    }

    // Hands the parser's requests to the host while there is room, then
    // reads on, or waits for written replies to make room.
    void take() {
        // Cleared first, as this also runs from written() to resume a stalled connection; it is
        // set again below if the room runs out.
        stalled_ = false;
        // Room is checked before each message, so surplus requests stay in the parser. With a
        // bound of 4 and 6 whole requests received, 4 go to the host and 2 wait until replies are
        // written.
        while (!full()) {
            auto item = parser_.next();
            if (std::holds_alternative<TunnelHostStreamParser::NeedMore>(item)) break;
            if (auto* failure = std::get_if<TunnelHostStreamParser::Failure>(&item)) {
                refuse(failure->error);
                return;
            }
            auto message = std::move(std::get<TunnelHostStreamParser::Message>(item).json);
            auto id = message.find("id");
            auto op = message.find("op");
            // handle() reads both fields without checking them again, so a message lacking an
            // integer id or a string op must stop here. Without an id there is also nothing to
            // address a reply to, so the whole connection is refused.
            if (id == message.end() || !id->is_number_integer() || op == message.end() || !op->is_string()) {
                refuse(hostError(HostErrorCode::badRequest));
                return;
            }
            // The slot is held until the reply has been written, not merely produced; written()
            // gives it back.
            ++inFlight_;
            handler_(shared_from_this(), std::move(message));
        }
        account();  // taking requests only ever lowers what is held
        // No read is started while stalled, so written() has to resume the work. The deadline is
        // lifted because the delay is now on this side.
        if (full()) {
            stalled_ = true;
            unwatchUnfinished();
            return;
        }
        read();
    }

    // Brings the user's share of unfinished bytes up to date; false when this
    // connection takes the user over the bound.
    bool account() {
        // The parser's current holding replaces accounted_, which must change only when hold()
        // agrees; otherwise the user's sum would drift from what its connections gave.
        const std::size_t held = parser_.held();
        if (!admissions_->hold(uid_, accounted_, held)) return false;
        accounted_ = held;
        return true;
    }

    // A message begun while the socket is read must be whole within
    // messageSeconds; waiting for room does not count against the client.
    void watchUnfinished() {
        if (!parser_.midMessage()) {
            unwatchUnfinished();
            return;
        }
        // A running deadline is left alone, so a client sending a byte now and then cannot extend
        // it.
        if (watching_) return;
        watching_ = true;
        // Cancelling may come too late for a callback already queued on the strand. The number
        // lets such a callback see that its watch is over, even when a newer one has begun.
        const auto generation = ++watchGeneration_;
        // A weak reference, so a pending deadline does not keep a finished connection alive.
        std::weak_ptr<Connection> weak = weak_from_this();
        watch_ = timers_.schedule(strand_, limits_.messageSeconds, [weak, generation] {
            auto self = weak.lock();
            if (!self || self->closed_ || !self->watching_ || self->watchGeneration_ != generation) return;
            self->logger_.error(client(self->uid_) + " did not finish its message in time; closed");
            self->shut();
        });
    }

    void unwatchUnfinished() {
        if (!watching_) return;
        watching_ = false;
        // Makes a callback that escapes the cancel below find a different number and do nothing.
        ++watchGeneration_;
        watch_.cancel();
    }

    // Adds to the byte counts that full() and event() test, and written() takes the same size off
    // again. A 300-byte reply and a 200-byte event make outboxBytes_ 500 and eventBytes_ 200.
    void queue(Bytes bytes, bool reply) {
        outboxBytes_ += bytes.size();
        if (!reply) eventBytes_ += bytes.size();
        outbox_.push_back({std::move(bytes), reply});
        // Only one write is under way at a time, as overlapping async_write calls could mix the
        // bytes of two messages. A running write picks up the new entry when it completes.
        if (!writing_) write();
    }

    // Tells the client why and closes once that is written.
    void refuse(const Error& error) {
        logger_.error(client(uid_) + " refused: " + error.text());
        // Set before queueing, so that written() closes the connection once the outbox runs empty.
        // Replies queued earlier still go out ahead of the refusal.
        refused_ = true;
        unwatchUnfinished();
        // Whatever the client sent beyond this point is dropped, and the account() below returns
        // its share to the user.
        parser_ = TunnelHostStreamParser();
        account();
        queue(tunnelhost::encodeMessage(Json{{"event", "refused"}, {"error", error.toJson()}}), false);
    }

    void write() {
        writing_ = true;
        // The buffer points into the front entry, which therefore stays in the deque until
        // written(). Appending to a deque leaves references to its entries valid, so messages may
        // be queued meanwhile.
        asio::async_write(socket_, asio::buffer(outbox_.front().bytes),
                          asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error,
                                                                                   std::size_t) {
                              // shut() has emptied the outbox by then, so written() would find no
                              // front entry.
                              if (self->closed_) return;
                              if (error) {
                                  self->shut();
                                  return;
                              }
                              self->written();
                          }));
    }

    void written() {
        // A reference to the front entry; its size and kind must be used before pop_front()
        // destroys it.
        const Outgoing& sent = outbox_.front();
        outboxBytes_ -= sent.bytes.size();
        if (sent.reply) {
            --inFlight_;
        } else {
            eventBytes_ -= sent.bytes.size();
        }
        outbox_.pop_front();
        if (!outbox_.empty()) {
            write();
        } else {
            writing_ = false;
            // Everything up to the refusal has been sent, so the connection can close without
            // losing the reason.
            if (refused_) {
                shut();
                return;
            }
        }
        // Resumes what take() left in the parser as soon as there is room, without waiting for the
        // outbox to empty. A refused connection takes nothing more.
        if (stalled_ && !refused_ && !full()) take();
    }

    // Ends the connection from whichever path comes first; later calls return at once. Callers
    // hold a shared_ptr, which keeps this object alive when the closed callback drops the server's
    // reference.
    void shut() {
        if (closed_) return;
        closed_ = true;
        unwatchUnfinished();
        outbox_.clear();
        boost::system::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        handler_ = nullptr;
        parser_ = TunnelHostStreamParser();
        release();
        // Moved out before the call, so it runs once and what it captured is let go with it.
        if (auto closed = std::exchange(onClosed_, nullptr)) closed(this);
    }

    // Gives back this connection's place and its share of unfinished bytes.
    void release() {
        // Both shut() and the destructor come here; a second pass would take away another
        // connection's place of the same user.
        if (released_) return;
        released_ = true;
        admissions_->hold(uid_, accounted_, 0);
        accounted_ = 0;
        admissions_->leave(uid_);
    }

    asio::any_io_executor strand_;
    asio::local::stream_protocol::socket socket_;
    uid_t uid_;
    Logger logger_;
    TimerService& timers_;
    const Limits limits_;
    std::shared_ptr<Admissions> admissions_;
    Handler handler_;
    Closed onClosed_;
    TunnelHostStreamParser parser_;
    // What this connection last reported to the admissions, and so exactly what must be given
    // back.
    std::size_t accounted_ = 0;
    std::deque<Outgoing> outbox_;
    std::size_t outboxBytes_ = 0;
    // The part of outboxBytes_ that is not replies: status events and a refusal.
    std::size_t eventBytes_ = 0;
    // Requests handed over whose reply is not yet fully written.
    std::size_t inFlight_ = 0;
    Cancelable watch_;
    std::uint64_t watchGeneration_ = 0;
    bool watching_ = false;
    bool reading_ = false;
    // Set while take() has stopped for lack of room and no read is pending.
    bool stalled_ = false;
    bool writing_ = false;
    bool closed_ = false;
    bool refused_ = false;
    bool released_ = false;
    std::atomic<bool> subscribed_{false};
};

// Gives a required string field of a request; a missing one or another type throws badRequest,
// which handle() turns into an error reply.
std::string stringArgument(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) throw hostError(HostErrorCode::badRequest);
    return it->get<std::string>();
}

int statusNumber(tunnelhost::TunnelStatus status) { return static_cast<int>(status); }

// Accepting fails this way while the process or the system is out of
// descriptors or memory; an immediate retry fails the same way.
bool outOfResources(const boost::system::error_code& error) {
    // The numbers below are errno values, so they mean something only in the system category.
    if (error.category() != boost::system::system_category()) return false;
    const int code = error.value();
    return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// Refuses a connection before it is served: the refusal fits the new
// socket's empty buffer, so it is sent without waiting, and the socket closed.
void turnAway(asio::local::stream_protocol::socket& socket, const Error& error) {
    const Bytes bytes = tunnelhost::encodeMessage(Json{{"event", "refused"}, {"error", error.toJson()}});
    // The flags keep the accept loop from blocking on a client and the process from getting
    // SIGPIPE when the client has already gone. The result is ignored because the connection ends
    // either way.
    [[maybe_unused]] const auto sent = ::send(socket.native_handle(), bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    boost::system::error_code ignored;
    socket.close(ignored);
}

}  // namespace

// The server's state, shared so that pending handlers can outlast the FerrowinServer object.
// Accepting runs on the strand, requests and status changes on the host's queue, and the
// connection map is reached from both and from the clients' strands, hence its lock.
struct FerrowinServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, TimerService& timers, std::shared_ptr<TunnelHost> host,
         std::filesystem::path path, Logger logger, Limits limits)
        : executor(std::move(executor)),
          strand(asio::make_strand(this->executor)),
          timers(timers),
          host(std::move(host)),
          path(std::move(path)),
          logger(std::move(logger)),
          limits(limits),
          admissions(std::make_shared<Admissions>(this->limits)) {}

    asio::any_io_executor executor;
    asio::any_io_executor strand;
    TimerService& timers;
    std::shared_ptr<TunnelHost> host;
    std::filesystem::path path;
    Logger logger;
    const Limits limits;
    std::shared_ptr<Admissions> admissions;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
    std::mutex lock;
    // The server holds each connection until it is closed: one that waits
    // for room has nothing else under way that would.
    std::unordered_map<const Connection*, std::shared_ptr<Connection>> connections;
    bool stopped = false;
    // On the strand: the accept loop's current wait and what it saw.
    double acceptDelay = 0;
    // Failed tries in the current run of shortages; a later accept resets it together with the
    // delay.
    std::uint64_t failedAccepts = 0;
    Cancelable acceptRetry;
    std::uint64_t turnedAway = 0;

    // Accepts one client and then calls itself again. The pending accept holds a strong reference
    // to this object, which ends when stopAccepting() closes the acceptor and the handler returns
    // on the aborted operation.
    void accept() {
        // Each accepted socket gets a new strand as its executor, so clients are served in
        // parallel while the work of one stays in sequence.
        acceptor->async_accept(asio::make_strand(executor), [self = shared_from_this()](
                                                                boost::system::error_code error,
                                                                asio::local::stream_protocol::socket socket) {
            if (self->stopped || error == asio::error::operation_aborted) return;
            if (outOfResources(error)) {
                self->acceptLater(error);
                return;
            }
            if (self->failedAccepts > 0) {
                self->logger.notice("Accepting clients again after " + std::to_string(self->failedAccepts) +
                                    " failed tries");
                self->failedAccepts = 0;
                self->acceptDelay = 0;
            }
            // Any other error is one client's that gave up meanwhile.
            if (!error) self->admit(std::move(socket));
            self->accept();
        });
    }

    // Retries after a wait that doubles up to its bound, so that a process out
    // of descriptors neither spins nor stops serving once some are free.
    void acceptLater(const boost::system::error_code& error) {
        // With a first wait of 0.1 s and a bound of 1 s the waits are 0.1, 0.2, 0.4, 0.8, 1 and
        // then 1 s each time.
        acceptDelay = acceptDelay == 0 ? limits.acceptRetryFirstSeconds
                                       : std::min(acceptDelay * 2, limits.acceptRetryMostSeconds);
        // Only the first failure of a run is logged; accept() reports the number of tries once it
        // works again.
        if (++failedAccepts == 1) {
            logger.error("Cannot accept clients: " + error.message() + "; trying again every " +
                         std::to_string(static_cast<int>(limits.acceptRetryMostSeconds * 1000)) + " ms at most");
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        acceptRetry = timers.schedule(strand, acceptDelay, [weak] {
            auto self = weak.lock();
            if (self && !self->stopped && self->acceptor) self->accept();
        });
    }

    void admit(asio::local::stream_protocol::socket socket) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        // The kernel recorded these credentials when the client connected, so the uid does not
        // depend on anything the client sends. On failure the socket closes as it goes out of
        // scope.
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            logger.error("A client without peer credentials was turned away");
            return;
        }
        if (auto refusal = admissions->enter(credentials.uid)) {
            // Logged sparingly: a flood of refused clients must not flood the log.
            if (std::has_single_bit(++turnedAway)) {
                logger.error(client(credentials.uid) + " turned away: " + refusal->text() + " (" +
                             std::to_string(turnedAway) + " turned away since the start)");
            }
            turnAway(socket, *refusal);
            return;
        }
        // This is the strand made in accept(). It is fetched beforehand because the next statement
        // moves the socket away.
        auto executor = socket.get_executor();
        auto connection = std::make_shared<Connection>(std::move(socket), executor, credentials.uid, logger, timers,
                                                       limits, admissions);
        {
            std::lock_guard guard(lock);
            // Entered before start(), so the closed callback cannot run before there is an entry
            // to erase.
            connections.emplace(connection.get(), connection);
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        // Both callbacks hold the server weakly: it owns the connections, and strong references
        // back would keep the two alive through each other.
        connection->start(
            [weak](const std::shared_ptr<Connection>& from, Json message) {
                auto self = weak.lock();
                if (!self) return;
                // A request still queued when its connection is gone is dropped without being
                // carried out.
                std::weak_ptr<Connection> client = from;
                self->host->queue().post([self, client, message = std::move(message)]() mutable {
                    if (auto connection = client.lock()) self->handle(connection, std::move(message));
                });
            },
            [weak](const Connection* closed) {
                auto self = weak.lock();
                if (!self) return;
                std::lock_guard guard(self->lock);
                self->connections.erase(closed);
            });
    }

    // On the host's queue.
    void handle(const std::shared_ptr<Connection>& connection, Json message) {
        const auto id = message["id"].get<std::int64_t>();
        const auto op = message["op"].get<std::string>();
        const uid_t uid = connection->uid();
        logger.debug("Request op=" + op + " uid=" + std::to_string(uid));
        try {
            Json reply = tunnelhost::okReply(id);
            if (op == "hello") {
                reply["version"] = tunnelhost::protocolVersion;
            } else if (op == "subscribe") {
                connection->subscribe();
            } else if (op == "loadAll") {
                auto list = Json::array();
                for (const auto& configuration : host->loadAll(uid)) list.push_back(configuration.toJson());
                reply["configurations"] = std::move(list);
            } else if (op == "save") {
                auto it = message.find("configuration");
                if (it == message.end()) throw hostError(HostErrorCode::badRequest);
                TunnelProviderManager configuration;
                try {
                    configuration = TunnelProviderManager::fromJson(*it);
                } catch (const Error&) {
                    // The parser's own error is replaced, so the client gets one code for any
                    // malformed configuration.
                    throw hostError(HostErrorCode::configurationInvalid);
                }
                reply["configuration"] = host->save(uid, std::move(configuration)).toJson();
            } else if (op == "load") {
                reply["configuration"] = host->load(uid, stringArgument(message, "identifier")).toJson();
            } else if (op == "remove") {
                host->remove(uid, stringArgument(message, "identifier"));
            } else if (op == "status") {
                reply["status"] = statusNumber(host->status(uid, stringArgument(message, "identifier")));
            } else if (op == "start") {
                std::optional<PropertyList> options;
                // Missing and null options both leave the optional empty.
                if (auto it = message.find("options"); it != message.end() && !it->is_null()) {
                    try {
                        options = propertyListFromJson(*it);
                    } catch (const Error&) {
                        throw hostError(HostErrorCode::badRequest);
                    }
                }
                reply["status"] = statusNumber(host->start(uid, stringArgument(message, "identifier"), std::move(options)));
            } else if (op == "stop") {
                reply["status"] = statusNumber(host->stop(uid, stringArgument(message, "identifier")));
            } else if (op == "lastError") {
                auto error = host->lastError(uid, stringArgument(message, "identifier"));
                reply["error"] = error ? error->toJson() : Json(nullptr);
            } else if (op == "message") {
                auto data = base64::decode(stringArgument(message, "data"));
                if (!data) throw hostError(HostErrorCode::badRequest);
                // The answer may come after the client has left, so the callback must not keep the
                // connection alive.
                std::weak_ptr<Connection> client = connection;
                host->sendMessage(uid, stringArgument(message, "identifier"), std::move(*data),
                                  [client, id](std::optional<Bytes> answer) {
                                      auto connection = client.lock();
                                      if (!connection) return;
                                      Json reply = tunnelhost::okReply(id);
                                      reply["reply"] = answer ? Json(base64::encode(*answer)) : Json(nullptr);
                                      connection->reply(std::move(reply));
                                  });
                // The callback sends the reply; falling through would answer this id twice and
                // release two slots for one request.
                return;
            } else {
                throw hostError(HostErrorCode::badRequest);
            }
            connection->reply(std::move(reply));
        } catch (const Error& error) {
            connection->reply(tunnelhost::errorReply(id, error));
        }
    }

    // On the host's queue, for each status change of the one session.
    void publish(uid_t owner, const std::string& identifier, tunnelhost::TunnelStatus status) {
        // Once the tunnel is no longer up, its owner loses the exemption from the overall bound.
        admissions->setOwner(tunnelhost::tunnelStillUp(status) ? std::optional<uid_t>(owner) : std::nullopt);
        Json event{{"event", "status"}, {"identifier", identifier}, {"status", statusNumber(status)}};
        std::lock_guard guard(lock);
        for (const auto& [key, connection] : connections) {
            // event() only posts to the connection's strand, so calling it under the lock cannot
            // wait for a client.
            if (connection->uid() == owner && connection->subscribed()) connection->event(event);
        }
    }

    void closeAll() {
        std::lock_guard guard(lock);
        // The posted close holds its own reference, so clearing the map does not destroy a
        // connection before it has shut down.
        for (const auto& [key, connection] : connections) connection->close();
        connections.clear();
    }

    // Runs on the strand and may be repeated, as when the destructor follows stop(). The flag also
    // stops an accept or retry that had already completed and was waiting its turn.
    void stopAccepting() {
        stopped = true;
        acceptRetry.cancel();
        if (acceptor) {
            boost::system::error_code ignored;
            acceptor->close(ignored);
            acceptor.reset();
        }
    }
};

FerrowinServer::FerrowinServer(asio::any_io_executor executor, TimerService& timers, std::shared_ptr<TunnelHost> host,
                               std::filesystem::path socketPath, Logger logger, Limits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), timers, std::move(host), std::move(socketPath),
                                   std::move(logger), limits)) {}

// Stops the server on its strand and waits for that. The wait is bounded because nobody may be
// running the executor any more; the promise and the state are shared, so the handler can still
// use them if it runs after the wait has ended.
FerrowinServer::~FerrowinServer() {
    auto impl = impl_;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(impl->strand, [impl, done] {
        impl->stopAccepting();
        impl->closeAll();
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(2));
}

// Prepares the socket and begins accepting, throwing when a step fails. The acceptor is stored
// only after every step has worked, so after a failure stop() finds none and leaves the path
// alone.
void FerrowinServer::start() {
    auto& impl = *impl_;
    const auto folder = impl.path.parent_path();
    if (!folder.empty()) {
        if (int status = atomicfile::ensureDirectory(folder, 0755, false); status != 0) {
            throw fileError(-status, "Cannot create the socket folder " + folder.string());
        }
    }
    struct stat info {};
    // lstat does not follow links, so a symbolic link here counts as something other than a socket
    // and is left in place.
    if (::lstat(impl.path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            throw fileError(EEXIST, "Something other than a socket is at " + impl.path.string());
        }
        // A socket that answers belongs to a running daemon; one that does
        // not was left by a daemon that died.
        asio::local::stream_protocol::socket probe(impl.executor);
        boost::system::error_code error;
        probe.connect(asio::local::stream_protocol::endpoint(impl.path.string()), error);
        if (!error) throw fileError(EADDRINUSE, "Another ferrowin serves " + impl.path.string());
        ::unlink(impl.path.c_str());
    }
    auto acceptor = std::make_unique<asio::local::stream_protocol::acceptor>(impl.strand);
    boost::system::error_code error;
    acceptor->open(asio::local::stream_protocol(), error);
    if (!error) acceptor->bind(asio::local::stream_protocol::endpoint(impl.path.string()), error);
    if (error) throw fileError(error.value(), "Cannot bind " + impl.path.string());
    // The umask narrows the mode that bind gives, and connecting on Linux needs write permission
    // on the socket. No client can connect before listen() below, so the mode is settled by then.
    if (::chmod(impl.path.c_str(), 0666) != 0) throw fileError(errno, "Cannot open " + impl.path.string() + " to all users");
    acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) throw fileError(error.value(), "Cannot listen on " + impl.path.string());
    impl.acceptor = std::move(acceptor);
    std::weak_ptr<Impl> weak = impl_;
    // The observer is set on the host's queue, where the host's other calls from here are made. It
    // holds the server weakly, so a status change after the server is gone does nothing.
    impl.host->queue().post([weak] {
        auto self = weak.lock();
        if (!self) return;
        self->host->setStatusObserver([weak](uid_t owner, const std::string& identifier, tunnelhost::TunnelStatus status) {
            if (auto self = weak.lock()) self->publish(owner, identifier, status);
        });
    });
    asio::post(impl.strand, [self = impl_] { self->accept(); });
    impl.logger.notice("Serving " + impl.path.string());
}

// Runs `done` on the strand once accepting has ended and the connections have been told to close;
// their sockets may still be closing at that moment.
void FerrowinServer::stop(std::function<void()> done) {
    asio::post(impl_->strand, [self = impl_, done = std::move(done)] {
        // Read before stopAccepting() resets the acceptor. The path is removed only if this server
        // was serving it, so a second stop() cannot delete a socket that another daemon has since
        // bound there.
        const bool serving = self->acceptor != nullptr;
        self->stopAccepting();
        if (serving) ::unlink(self->path.c_str());
        self->closeAll();
        done();
    });
}

}  // namespace qm
