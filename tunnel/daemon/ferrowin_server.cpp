#include "tunnel/daemon/ferrowin_server.hpp"

#include <array>
#include <atomic>
#include <chrono>
#include <deque>
#include <future>
#include <mutex>
#include <set>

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
using tunnelhost::HostErrorCode;
using tunnelhost::hostError;

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Handler = std::function<void(const std::shared_ptr<Connection>&, Json)>;

    Connection(asio::local::stream_protocol::socket socket, asio::any_io_executor strand, uid_t uid, Logger logger)
        : strand_(std::move(strand)), socket_(std::move(socket)), uid_(uid), logger_(std::move(logger)) {}

    uid_t uid() const noexcept { return uid_; }
    bool subscribed() const noexcept { return subscribed_.load(); }
    void subscribe() { subscribed_ = true; }

    void start(Handler handler) {
        handler_ = std::move(handler);
        asio::post(strand_, [self = shared_from_this()] { self->read(); });
    }

    // From any thread.
    void send(Json message) {
        asio::post(strand_, [self = shared_from_this(), message = std::move(message)] {
            if (self->closed_) return;
            Bytes bytes;
            try {
                bytes = tunnelhost::encodeMessage(message);
            } catch (const Error& error) {
                // Only a provider reply can outgrow the limit; its request fails.
                bytes = tunnelhost::encodeMessage(tunnelhost::errorReply(message.value("id", std::int64_t{0}), error));
            }
            self->outbox_.push_back(std::move(bytes));
            if (!self->writing_) self->write();
        });
    }

    void close() {
        asio::post(strand_, [self = shared_from_this()] { self->shut(); });
    }

private:
    void read() {
        socket_.async_read_some(asio::buffer(buffer_), asio::bind_executor(strand_, [self = shared_from_this()](
                                                                              boost::system::error_code error,
                                                                              std::size_t size) {
            if (self->closed_) return;
            if (error) {
                if (self->parser_.midMessage()) {
                    self->logger_.info("Client uid=" + std::to_string(self->uid_) + " left in the middle of a message");
                }
                self->shut();
                return;
            }
            self->parser_.append(std::span<const std::uint8_t>(self->buffer_.data(), size));
            for (;;) {
                auto item = self->parser_.next();
                if (std::holds_alternative<TunnelHostStreamParser::NeedMore>(item)) break;
                if (auto* failure = std::get_if<TunnelHostStreamParser::Failure>(&item)) {
                    self->refuse(failure->error);
                    return;
                }
                auto message = std::move(std::get<TunnelHostStreamParser::Message>(item).json);
                auto id = message.find("id");
                auto op = message.find("op");
                if (id == message.end() || !id->is_number_integer() || op == message.end() || !op->is_string()) {
                    self->refuse(hostError(HostErrorCode::badRequest));
                    return;
                }
                self->handler_(self, std::move(message));
            }
            self->read();
        }));
    }

    // Tells the client why and closes once that is written.
    void refuse(const Error& error) {
        logger_.error("Client uid=" + std::to_string(uid_) + " refused: " + error.text());
        refused_ = true;
        outbox_.push_back(tunnelhost::encodeMessage(Json{{"event", "refused"}, {"error", error.toJson()}}));
        if (!writing_) write();
    }

    void write() {
        writing_ = true;
        asio::async_write(socket_, asio::buffer(outbox_.front()),
                          asio::bind_executor(strand_, [self = shared_from_this()](boost::system::error_code error,
                                                                                   std::size_t) {
                              if (self->closed_) return;
                              if (error) {
                                  self->shut();
                                  return;
                              }
                              self->outbox_.pop_front();
                              if (!self->outbox_.empty()) {
                                  self->write();
                                  return;
                              }
                              self->writing_ = false;
                              if (self->refused_) self->shut();
                          }));
    }

    void shut() {
        if (closed_) return;
        closed_ = true;
        outbox_.clear();
        boost::system::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
        handler_ = nullptr;
    }

    asio::any_io_executor strand_;
    asio::local::stream_protocol::socket socket_;
    uid_t uid_;
    Logger logger_;
    Handler handler_;
    TunnelHostStreamParser parser_;
    std::array<std::uint8_t, 64 * 1024> buffer_{};
    std::deque<Bytes> outbox_;
    bool writing_ = false;
    bool closed_ = false;
    bool refused_ = false;
    std::atomic<bool> subscribed_{false};
};

std::string stringArgument(const Json& message, const char* key) {
    auto it = message.find(key);
    if (it == message.end() || !it->is_string()) throw hostError(HostErrorCode::badRequest);
    return it->get<std::string>();
}

int statusNumber(tunnelhost::TunnelStatus status) { return static_cast<int>(status); }

}  // namespace

struct FerrowinServer::Impl : std::enable_shared_from_this<Impl> {
    Impl(asio::any_io_executor executor, std::shared_ptr<TunnelHost> host, std::filesystem::path path, Logger logger)
        : executor(std::move(executor)), strand(asio::make_strand(this->executor)), host(std::move(host)),
          path(std::move(path)), logger(std::move(logger)) {}

    asio::any_io_executor executor;
    asio::any_io_executor strand;
    std::shared_ptr<TunnelHost> host;
    std::filesystem::path path;
    Logger logger;
    std::unique_ptr<asio::local::stream_protocol::acceptor> acceptor;
    std::mutex lock;
    std::vector<std::weak_ptr<Connection>> connections;
    bool stopped = false;

    void accept() {
        acceptor->async_accept(asio::make_strand(executor), [self = shared_from_this()](
                                                                boost::system::error_code error,
                                                                asio::local::stream_protocol::socket socket) {
            if (self->stopped) return;
            if (!error) self->admit(std::move(socket));
            if (error == asio::error::operation_aborted) return;
            self->accept();
        });
    }

    void admit(asio::local::stream_protocol::socket socket) {
        ucred credentials{};
        socklen_t size = sizeof credentials;
        if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0) {
            logger.error("A client without peer credentials was turned away");
            return;
        }
        auto executor = socket.get_executor();
        auto connection = std::make_shared<Connection>(std::move(socket), executor, credentials.uid, logger);
        {
            std::lock_guard guard(lock);
            std::erase_if(connections, [](const std::weak_ptr<Connection>& item) { return item.expired(); });
            connections.push_back(connection);
        }
        std::weak_ptr<Impl> weak = weak_from_this();
        connection->start([weak](const std::shared_ptr<Connection>& from, Json message) {
            auto self = weak.lock();
            if (!self) return;
            std::weak_ptr<Connection> client = from;
            self->host->queue().post([self, client, message = std::move(message)]() mutable {
                if (auto connection = client.lock()) self->handle(connection, std::move(message));
            });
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
                std::weak_ptr<Connection> client = connection;
                host->sendMessage(uid, stringArgument(message, "identifier"), std::move(*data),
                                  [client, id](std::optional<Bytes> answer) {
                                      auto connection = client.lock();
                                      if (!connection) return;
                                      Json reply = tunnelhost::okReply(id);
                                      reply["reply"] = answer ? Json(base64::encode(*answer)) : Json(nullptr);
                                      connection->send(std::move(reply));
                                  });
                return;
            } else {
                throw hostError(HostErrorCode::badRequest);
            }
            connection->send(std::move(reply));
        } catch (const Error& error) {
            connection->send(tunnelhost::errorReply(id, error));
        }
    }

    // On the host's queue.
    void publish(uid_t owner, const std::string& identifier, tunnelhost::TunnelStatus status) {
        Json event{{"event", "status"}, {"identifier", identifier}, {"status", statusNumber(status)}};
        std::lock_guard guard(lock);
        for (const auto& item : connections) {
            auto connection = item.lock();
            if (connection && connection->uid() == owner && connection->subscribed()) connection->send(event);
        }
    }

    void closeAll() {
        std::lock_guard guard(lock);
        for (const auto& item : connections) {
            if (auto connection = item.lock()) connection->close();
        }
        connections.clear();
    }
};

FerrowinServer::FerrowinServer(asio::any_io_executor executor, std::shared_ptr<TunnelHost> host,
                               std::filesystem::path socketPath, Logger logger)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(host), std::move(socketPath), std::move(logger))) {}

FerrowinServer::~FerrowinServer() {
    auto impl = impl_;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    asio::post(impl->strand, [impl, done] {
        impl->stopped = true;
        if (impl->acceptor) {
            boost::system::error_code ignored;
            impl->acceptor->close(ignored);
            impl->acceptor.reset();
        }
        impl->closeAll();
        done->set_value();
    });
    finished.wait_for(std::chrono::seconds(2));
}

void FerrowinServer::start() {
    auto& impl = *impl_;
    const auto folder = impl.path.parent_path();
    if (!folder.empty()) {
        if (int status = atomicfile::ensureDirectory(folder, 0755, false); status != 0) {
            throw fileError(-status, "Cannot create the socket folder " + folder.string());
        }
    }
    struct stat info {};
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
    if (::chmod(impl.path.c_str(), 0666) != 0) throw fileError(errno, "Cannot open " + impl.path.string() + " to all users");
    acceptor->listen(asio::socket_base::max_listen_connections, error);
    if (error) throw fileError(error.value(), "Cannot listen on " + impl.path.string());
    impl.acceptor = std::move(acceptor);
    std::weak_ptr<Impl> weak = impl_;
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

void FerrowinServer::stop(std::function<void()> done) {
    asio::post(impl_->strand, [self = impl_, done = std::move(done)] {
        self->stopped = true;
        if (self->acceptor) {
            boost::system::error_code ignored;
            self->acceptor->close(ignored);
            self->acceptor.reset();
            ::unlink(self->path.c_str());
        }
        self->closeAll();
        done();
    });
}

}  // namespace qm
