/*
 * Plays the transport side of a provider under test: it records what the provider asks for and
 * delivers the events a test triggers. Delivering methods copy the callback under the lock and
 * call it after releasing it, because the mutex is not recursive and a callback may come straight
 * back into the transport. Once stopped or failed, the transport drops further events, though it
 * still records calls. The factory shares its state with the closures it hands out, so a test can
 * reach the transports a provider made.
 */
#include "tests/support/scripted_provider_transport.hpp"

namespace qm::test {

void ScriptedProviderTransport::setCallbacks(Callbacks callbacks) {
    std::lock_guard guard(lock_);
    callbacks_ = std::move(callbacks);
}

// The call is recorded before the script plays, so a callback fired from here already finds it in
// connected(). A later connect replaces the record.
void ScriptedProviderTransport::connect(std::optional<std::uint16_t> quicPort, std::string host, std::uint16_t port,
                                        Bytes certificate, std::string token, std::optional<std::string> serverName,
                                        std::optional<Bytes> tlsCertificate) {
    {
        std::lock_guard guard(lock_);
        connect_ = Connect{quicPort, std::move(host), port, std::move(certificate), std::move(token),
                           std::move(serverName), std::move(tlsCertificate), std::nullopt, std::nullopt};
    }
    afterConnect();
}

void ScriptedProviderTransport::connectThroughReserve(Url url, std::string ticket, std::string host,
                                                      Bytes certificate, std::string token) {
    {
        std::lock_guard guard(lock_);
        // Port 0 and no QUIC port, with the URL and ticket set, tell a reserve connect from a
        // direct one.
        connect_ = Connect{std::nullopt, std::move(host), 0,  std::move(certificate), std::move(token),
                           std::nullopt, std::nullopt, std::move(url), std::move(ticket)};
    }
    afterConnect();
}

void ScriptedProviderTransport::afterConnect() {
    Script script;
    {
        std::lock_guard guard(lock_);
        script = script_;
    }
    // Failure goes first and wins: with both set, fail() marks the transport failed and welcome()
    // then returns without delivering.
    if (script.failure) fail(*script.failure);
    if (script.welcome) welcome(*script.welcome);
}

void ScriptedProviderTransport::sendBatch(PacketBatch packets, Completion completion) {
    {
        std::lock_guard guard(lock_);
        sent_.push_back(packets.toPackets());
    }
    if (completion) completion(std::nullopt);
}

void ScriptedProviderTransport::ping(Completion completion) {
    // Two levels of optional: an empty outer one holds the ping, while an empty inner one answers
    // it with success. The script's default is the latter.
    std::optional<std::optional<Error>> answer;
    {
        std::lock_guard guard(lock_);
        ++pingCount_;
        answer = script_.pingAnswer;
        if (!answer) heldPings_.push_back(std::move(completion));
    }
    if (answer && completion) completion(*answer);
}

void ScriptedProviderTransport::acknowledgePolicy(std::uint64_t revision, Completion completion) {
    {
        std::lock_guard guard(lock_);
        acknowledged_.push_back(revision);
    }
    if (completion) completion(std::nullopt);
}

void ScriptedProviderTransport::confirmPathAfterNetworkChange(std::function<void(bool)> completion) {
    if (completion) completion(false);
}

void ScriptedProviderTransport::metrics(std::function<void(std::map<std::string, std::int64_t>)> completion) {
    if (completion) completion({});
}

void ScriptedProviderTransport::transportName(std::function<void(std::string)> completion) {
    // stopped() takes the lock itself, so it must not be held here.
    if (completion) completion(stopped() ? "stopped" : "tcp");
}

void ScriptedProviderTransport::stop() {
    std::vector<Completion> held;
    {
        std::lock_guard guard(lock_);
        stopped_ = true;
        // Swapping the list out lets the completions run without the lock and answers each held
        // ping once; a second stop finds none left.
        held.swap(heldPings_);
    }
    for (auto& completion : held) completion(Error("com.quillmere.tunnel", 1, "Туннель отключён"));
}

void ScriptedProviderTransport::welcome(const TunnelWelcome& welcome) {
    std::function<void(const TunnelWelcome&)> deliver;
    std::function<void(const std::string&)> tellAddress;
    std::optional<std::string> address;
    {
        std::lock_guard guard(lock_);
        // Checked once, as the callbacks are copied. If the address callback stops the transport,
        // the welcome below is still delivered.
        if (stopped_ || failed_) return;
        deliver = callbacks_.onWelcome;
        tellAddress = callbacks_.onRemoteAddress;
        address = script_.remoteAddress;
    }
    if (tellAddress && address) tellAddress(*address);
    if (deliver) deliver(welcome);
}

void ScriptedProviderTransport::pushCatalog(const Bytes& catalogJson) {
    std::function<void(Bytes)> deliver;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || failed_) return;
        deliver = callbacks_.onCatalog;
    }
    if (deliver) deliver(catalogJson);
}

void ScriptedProviderTransport::fail(const Error& error) {
    std::function<void(const Error&)> deliver;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || failed_) return;
        // Set under the same lock as the check, so of two threads failing at once only one
        // delivers. Held pings are not released here; they wait for answerPings() or stop().
        failed_ = true;
        deliver = callbacks_.onFailure;
    }
    if (deliver) deliver(error);
}

void ScriptedProviderTransport::answerPings(const std::optional<Error>& error) {
    std::vector<Completion> held;
    {
        std::lock_guard guard(lock_);
        // A ping held while these completions run lands in the emptied list and waits for the next
        // answer.
        held.swap(heldPings_);
    }
    for (auto& completion : held) completion(error);
}

void ScriptedProviderTransport::policy(const TunnelPolicyUpdate& update) {
    std::function<void(const TunnelPolicyUpdate&)> deliver;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || failed_) return;
        deliver = callbacks_.onPolicy;
    }
    if (deliver) deliver(update);
}

void ScriptedProviderTransport::packet(Bytes packet) { packets({std::move(packet)}); }

void ScriptedProviderTransport::packets(const std::vector<Bytes>& packets) {
    std::function<void(PacketViews)> deliver;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || failed_) return;
        deliver = callbacks_.onPackets;
    }
    if (!deliver) return;
    // The spans point into the caller's packets and this list is local, so both are good only
    // during the callback. An empty input still makes one delivery, with no packets.
    std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
    deliver(PacketViews(views));
}

void ScriptedProviderTransport::sentBytes(std::int64_t bytes) {
    std::function<void(std::int64_t)> deliver;
    {
        std::lock_guard guard(lock_);
        if (stopped_ || failed_) return;
        deliver = callbacks_.onSentBytes;
    }
    if (deliver) deliver(bytes);
}

std::vector<std::uint64_t> ScriptedProviderTransport::acknowledged() const {
    std::lock_guard guard(lock_);
    return acknowledged_;
}

std::vector<std::vector<Bytes>> ScriptedProviderTransport::sent() const {
    std::lock_guard guard(lock_);
    return sent_;
}

std::optional<ScriptedProviderTransport::Connect> ScriptedProviderTransport::connected() const {
    std::lock_guard guard(lock_);
    return connect_;
}

bool ScriptedProviderTransport::stopped() const {
    std::lock_guard guard(lock_);
    return stopped_;
}

bool ScriptedProviderTransport::asksForCatalogs() const {
    std::lock_guard guard(lock_);
    // Tells whether the provider set a catalog callback; without one, pushCatalog() does nothing.
    return static_cast<bool>(callbacks_.onCatalog);
}

std::size_t ScriptedProviderTransport::pings() const {
    std::lock_guard guard(lock_);
    return pingCount_;
}

void ScriptedTransportFactory::setScript(ScriptedProviderTransport::Script script) {
    std::lock_guard guard(state_->lock);
    state_->script = std::move(script);
}

ProviderTransportFactory ScriptedTransportFactory::factory() {
    // The closure owns the state jointly, so it keeps working after the factory object is gone.
    // Each transport takes the script as it stands at that moment; a later setScript() leaves it
    // unchanged.
    return [state = state_]() -> std::shared_ptr<ProviderTransport> {
        std::lock_guard guard(state->lock);
        auto transport = std::make_shared<ScriptedProviderTransport>(state->script);
        // This reference keeps the transport alive for inspection after the provider lets go of
        // it.
        state->made.push_back(transport);
        return transport;
    };
}

std::vector<std::shared_ptr<ScriptedProviderTransport>> ScriptedTransportFactory::made() const {
    std::lock_guard guard(state_->lock);
    return state_->made;
}

std::size_t ScriptedTransportFactory::count() const {
    std::lock_guard guard(state_->lock);
    return state_->made.size();
}

std::shared_ptr<ScriptedProviderTransport> ScriptedTransportFactory::latest() const {
    std::lock_guard guard(state_->lock);
    // back() on an empty vector is undefined, hence the check under the same lock.
    return state_->made.empty() ? nullptr : state_->made.back();
}

}  // namespace qm::test
