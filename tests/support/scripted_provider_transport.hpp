#pragma once

// A provider transport whose every outcome a test decides, and the factory
// that makes one per attempt and keeps them in order. Callbacks run on the
// thread of the test call that causes them, as the real transport's run on
// its own queue. Safe from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tunnel/provider/provider_transport.hpp"

namespace qm::test {

class ScriptedProviderTransport final : public ProviderTransport {
public:
    // One connect call, direct or through the reserve entry.
    struct Connect {
        std::optional<std::uint16_t> quicPort;
        std::string host;
        std::uint16_t port = 0;
        Bytes certificate;
        std::string token;
        std::optional<std::string> serverName;
        std::optional<Bytes> tlsCertificate;
        std::optional<Url> reserveUrl;
        std::optional<std::string> ticket;
    };

    // What the transport does by itself at connect: nothing (the test
    // drives it), welcome, or fail with an error.
    struct Script {
        std::optional<TunnelWelcome> welcome = std::nullopt;
        std::optional<Error> failure = std::nullopt;
        // The answer to pings: none holds them for the test.
        std::optional<std::optional<Error>> pingAnswer = std::optional<Error>{};
        // The address the connection reached, told before every welcome.
        std::optional<std::string> remoteAddress = std::nullopt;
    };

    explicit ScriptedProviderTransport(Script script) : script_(std::move(script)) {}

    void setCallbacks(Callbacks callbacks) override;
    void connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port, Bytes certificate,
                 std::string token, std::optional<std::string> serverName,
                 std::optional<Bytes> tlsCertificate) override;
    void connectThroughReserve(Url url, std::string ticket, std::string host, Bytes certificate,
                               std::string token) override;
    void sendBatch(PacketBatch packets, Completion completion) override;
    void ping(Completion completion) override;
    void acknowledgePolicy(std::uint64_t revision, Completion completion) override;
    void confirmPathAfterNetworkChange(std::function<void(bool)> completion) override;
    void metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) override;
    void transportName(std::function<void(std::string)> completion) override;
    void stop() override;

    // Test controls.
    void welcome(const TunnelWelcome& welcome);
    // The first failure only, as the real transport reports at most one.
    void fail(const Error& error);
    void answerPings(const std::optional<Error>& error);
    // A catalog the node pushes; nothing when the provider did not ask for them.
    void pushCatalog(const Bytes& catalogJson);
    void policy(const TunnelPolicyUpdate& update);
    // Packets from the node: one delivery each call.
    void packet(Bytes packet);
    void packets(const std::vector<Bytes>& packets);
    void sentBytes(std::int64_t bytes);

    // What the provider did.
    std::vector<std::uint64_t> acknowledged() const;
    // The packets of each batch the provider sent.
    std::vector<std::vector<Bytes>> sent() const;
    std::optional<Connect> connected() const;
    bool stopped() const;
    bool asksForCatalogs() const;
    std::size_t pings() const;

private:
    void afterConnect();

    mutable std::mutex lock_;
    Script script_;
    Callbacks callbacks_;
    std::optional<Connect> connect_;
    bool stopped_ = false;
    bool failed_ = false;
    std::size_t pingCount_ = 0;
    std::vector<Completion> heldPings_;
    std::vector<std::uint64_t> acknowledged_;
    std::vector<std::vector<Bytes>> sent_;
};

class ScriptedTransportFactory {
public:
    // The script of the transports made from now on.
    void setScript(ScriptedProviderTransport::Script script);
    ProviderTransportFactory factory();

    std::vector<std::shared_ptr<ScriptedProviderTransport>> made() const;
    std::size_t count() const;
    // The newest transport; null before the first attempt.
    std::shared_ptr<ScriptedProviderTransport> latest() const;

private:
    struct State {
        std::mutex lock;
        ScriptedProviderTransport::Script script;
        std::vector<std::shared_ptr<ScriptedProviderTransport>> made;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace qm::test
