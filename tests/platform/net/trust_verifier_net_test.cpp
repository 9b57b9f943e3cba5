#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>

#include "platform/net/trust_verifier.hpp"
#include "devservice/peers/test_pki.hpp"

namespace qm {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

// A TLS server on 127.0.0.1 that completes handshakes with one certificate
// and sends "ok" on each.
class TlsServer {
public:
    explicit TlsServer(const test::TestCertificate& certificate) : context_(ssl::context::tls_server) {
        context_.use_certificate_chain(asio::buffer(certificate.certificatePem));
        context_.use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);
        acceptor_.open(tcp::v4());
        // Port 0 lets the system pick a free port, which port() then reads back.
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), 0});
        acceptor_.listen();
        // An accept must be pending before the thread starts, as io_.run() returns at once when it
        // has no work.
        accept();
        thread_ = std::thread([this] { io_.run(); });
    }
    ~TlsServer() {
        // An accept is normally pending, so run() would not return by itself. Stopping and joining
        // here also ensures that the thread is done before the members it uses are destroyed.
        io_.stop();
        thread_.join();
    }
    unsigned short port() const { return acceptor_.local_endpoint().port(); }

private:
    void accept() {
        acceptor_.async_accept([this](boost::system::error_code ec, tcp::socket socket) {
            if (ec) return;
            // The handlers share the stream, which keeps it alive through handshake and write.
            // When the last handler is gone the stream is destroyed and its socket closes.
            auto stream = std::make_shared<ssl::stream<tcp::socket>>(std::move(socket), context_);
            stream->async_handshake(ssl::stream_base::server, [stream](boost::system::error_code ec) {
                if (!ec) asio::async_write(*stream, asio::buffer("ok", 2), [stream](auto, auto) {});
            });
            // Takes the next connection without waiting for this handshake, so a client that
            // refuses the certificate does not block later ones.
            accept();
        });
    }

    // Declared first and so destroyed last, as the acceptor is built on it.
    asio::io_context io_;
    ssl::context context_;
    tcp::acceptor acceptor_{io_};
    std::thread thread_;
};

struct Handshake {
    bool succeeded;
    std::optional<TrustDecision> decision;
};

// Connects with a fresh context. The context's trust is attached before the
// stream is made (a stream takes the context's verify mode when it is made);
// `forConnection` may then attach a policy to the connection itself.
Handshake connect(unsigned short port, const std::function<void(SSL_CTX*)>& forContext,
                  const std::function<void(SSL*)>& forConnection = {}) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    forContext(context.native_handle());
    ssl::stream<tcp::socket> stream(io, context);
    if (forConnection) forConnection(stream.native_handle());
    stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), port});
    boost::system::error_code ec;
    stream.handshake(ssl::stream_base::client, ec);
    // The decision is read after a failed handshake too, so tests can tell a refusal by the policy
    // from another failure.
    return {!ec, trustDecision(stream.native_handle())};
}

class TrustHook : public ::testing::Test {
protected:
    test::TestCertificate leaf = [] {
        test::CertificateOptions options;
        options.ipAddresses = {"127.0.0.1"};
        return test::makeSelfSigned(options);
    }();
    test::TestCertificate stranger = test::makeSelfSigned(test::CertificateOptions{});
    // Must stay below `leaf`: members are initialised in order of declaration, and the server
    // loads that certificate.
    TlsServer server{leaf};
};

TEST_F(TrustHook, PolicyOnTheContextDecidesTheHandshake) {
    auto accepted = connect(server.port(), [&](SSL_CTX* context) {
        attachTrust(context, TrustPolicy::pinnedAnchor("127.0.0.1", leaf.der));
    });
    EXPECT_TRUE(accepted.succeeded);
    ASSERT_TRUE(accepted.decision);
    EXPECT_TRUE(accepted.decision->trusted);

    auto refused = connect(server.port(), [&](SSL_CTX* context) {
        attachTrust(context, TrustPolicy::pinnedAnchor("127.0.0.1", stranger.der));
    });
    EXPECT_FALSE(refused.succeeded);
    ASSERT_TRUE(refused.decision);
    EXPECT_FALSE(refused.decision->trusted);
}

TEST_F(TrustHook, PolicyOnTheConnectionTakesPrecedence) {
    // The context's policy would refuse this server and the connection's accepts it, so success
    // shows that the connection's policy was the one applied.
    auto result = connect(
        server.port(),
        [&](SSL_CTX* context) { attachTrust(context, TrustPolicy::pinnedAnchor("127.0.0.1", stranger.der)); },
        [&](SSL* connection) { attachTrust(connection, TrustPolicy::pinnedAnchor("127.0.0.1", leaf.der)); });
    EXPECT_TRUE(result.succeeded);
    // A policy attached to a connection of a plain context is enforced too.
    auto refused = connect(
        server.port(), [](SSL_CTX*) {},
        [&](SSL* connection) { attachTrust(connection, TrustPolicy::pinnedAnchor("127.0.0.1", stranger.der)); });
    EXPECT_FALSE(refused.succeeded);
}

TEST_F(TrustHook, ConnectionWithoutPolicyOnAHookedContextIsRefused) {
    asio::io_context io;
    ssl::context context(ssl::context::tls_client);
    {
        // Hook the context through one connection, then use another without a policy.
        ssl::stream<tcp::socket> first(io, context);
        // The policy belongs to this connection, which ends with the block, while the hook stays
        // on the context.
        attachTrust(first.native_handle(), TrustPolicy::pinnedAnchor("127.0.0.1", leaf.der));
    }
    ssl::stream<tcp::socket> second(io, context);
    second.next_layer().connect({asio::ip::make_address("127.0.0.1"), server.port()});
    boost::system::error_code ec;
    second.handshake(ssl::stream_base::client, ec);
    // The server presents the very certificate pinned on the first connection, so the refusal is
    // due to the absent policy and not to a mismatch.
    EXPECT_TRUE(ec);
    ASSERT_TRUE(trustDecision(second.native_handle()));
    EXPECT_FALSE(trustDecision(second.native_handle())->trusted);
}

}  // namespace
}  // namespace qm
