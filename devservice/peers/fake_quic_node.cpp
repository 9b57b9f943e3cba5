/*
 * Plays the server end of a QUIC tunnel on one UDP socket, with ngtcp2 for the protocol and GnuTLS
 * for TLS 1.3. A single thread runs the io_context: it reads datagrams in rounds, finds the
 * session by the sender's address or creates one, and feeds it the packet. The ngtcp2 callbacks
 * turn that into queued frames and datagrams, and flush() later writes the queues out and arms the
 * connection's timer. With a TUN device, client packets go to a relay instead of being echoed, and
 * the device's packets join the queue of the session that last sent one. Calls from the test
 * thread are either posted to that loop or touch only data behind a mutex.
 */
#include "devservice/peers/fake_quic_node.hpp"

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "devservice/peers/fake_node.hpp"
#include "platform/net/udp_batch.hpp"
#include "tunnel/transport/quic_packet_codec.hpp"

namespace qm::test {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// Set as mandatory in setUp(), so a client that offers no matching protocol fails the handshake.
constexpr const char* alpnText = "quillmere/2";
// QUIC runs on TLS 1.3 only, so the other versions are removed; the compatibility mode is for TLS
// over TCP and must be off here.
constexpr const char* tlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Nanoseconds, the unit ngtcp2 counts in. Reads, writes and expiries of a connection must all use
// this one clock, because ngtcp2 compares them with each other.
ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

double seconds() { return static_cast<double>(timestamp()) / 1e9; }

void randomBytes(std::uint8_t* out, std::size_t size) { gnutls_rnd(GNUTLS_RND_RANDOM, out, size); }

// A queue a test waits on.
template <class T>
class Mailbox {
public:
    // The lock is released before the notify, so a woken thread does not run straight into a held
    // mutex.
    void push(T value) {
        {
            std::lock_guard lock(mutex_);
            items_.push_back(std::move(value));
        }
        ready_.notify_all();
    }
    // Returns at once when an item is already queued. The predicate also covers spurious wakeups;
    // on timeout it throws with `what` in the message, so a lost event fails the test.
    T take(std::chrono::milliseconds limit, const char* what) {
        std::unique_lock lock(mutex_);
        if (!ready_.wait_for(lock, limit, [this] { return !items_.empty(); })) {
            throw std::runtime_error(std::string("fake QUIC node: no ") + what + " in time");
        }
        T value = std::move(items_.front());
        items_.pop_front();
        return value;
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<T> items_;
};

// Big-endian length prefix: the bytes 00 00 01 02 give 258. The caller must make sure that four
// bytes are there.
std::uint32_t frameLength(const std::uint8_t* at) {
    return (std::uint32_t{at[0]} << 24) | (std::uint32_t{at[1]} << 16) | (std::uint32_t{at[2]} << 8) | at[3];
}

}  // namespace

// ------------------------------------------------------------------ session

// The node's side of a TUN device: a plain device read and written one
// packet at a time, or a packet flow (with the kernel's offloads: large reads
// cut into packets, packets of one flow joined into one write). The node runs
// all its handlers on one thread, so the relay and the sessions never run at
// once.
struct QuicTunRelay : std::enable_shared_from_this<QuicTunRelay> {
    // This form takes over the descriptor, which `device` closes. The other leaves `device`
    // unopened, and the methods choose their path by whether `flow` is set.
    QuicTunRelay(asio::io_context& io, int descriptor) : io(io), device(io, descriptor) {}
    QuicTunRelay(asio::io_context& io, std::shared_ptr<PacketFlow> flow) : io(io), device(io), flow(std::move(flow)) {}

    asio::io_context& io;
    asio::posix::stream_descriptor device;
    std::shared_ptr<PacketFlow> flow;
    PacketBatch room;  // the buffer of the next read from the flow
    // The session that last sent a packet: the device's packets go there.
    std::weak_ptr<FakeQuicSession::Impl> carrier;
    // True while one read or wait is outstanding; read() starts no second one meanwhile.
    bool waiting = false;
    bool stopped = false;
    // As large as the biggest IPv4 packet, so a read from the device does not cut one short.
    Bytes scratch = Bytes(65535);

    // Packets from clients wait here until the node has acknowledged what
    // it read, so the acknowledgement does not wait for the device.
    std::vector<Bytes> toDevice;
    // Point into toDevice, so they are assigned anew before each write and mean nothing once
    // toDevice is cleared.
    std::vector<std::span<const std::uint8_t>> views;
    void fromClient(const std::shared_ptr<FakeQuicSession::Impl>& session, const Bytes& packet);
    void writeToDevice();
    // Waits for the device's packets unless the carrier has enough queued;
    // the carrier calls it again after each flush.
    void read();
    void drain();
    void readDone(PacketBatch batch);
    void stop();
};

// State of one connection, shared by the node's map, the test's handle and posted work. The node's
// thread owns it; the test thread reads only the fields under `mutex` and the mailboxes, which
// lock themselves.
struct FakeQuicSession::Impl : std::enable_shared_from_this<FakeQuicSession::Impl> {
    // Both belong to the node, and the session keeps references to them, so a session can act only
    // while its node lives.
    struct NodeLink {
        udp::socket* socket;
        asio::io_context* io;
    };

    // The destination is taken from the member `remote`, not from the parameter of the same name,
    // which ends with the constructor. connRef is how the ngtcp2 TLS helpers and clientHello() get
    // from a GnuTLS session back to this object.
    Impl(NodeLink node, udp::endpoint remote, FakeQuicNodeScript script, const TestCertificate& certificate)
        : socket(*node.socket), io(*node.io), remote(remote), script(std::move(script)), timer(*node.io) {
        outgoing.setDestination(reinterpret_cast<const sockaddr*>(this->remote.data()),
                                static_cast<socklen_t>(this->remote.size()));
        connRef.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
        connRef.user_data = this;
        certificatePem = certificate.certificatePem;
        keyPem = certificate.privateKeyPem;
    }
    // The TLS session refers to the credentials, so they are freed last. The null checks cover a
    // setUp() that stopped halfway.
    ~Impl() {
        if (conn) ngtcp2_conn_del(conn);
        if (session) gnutls_deinit(session);
        if (credentials) gnutls_certificate_free_credentials(credentials);
    }

    udp::socket& socket;
    asio::io_context& io;
    udp::endpoint remote;
    // Packets written by one flush, handed to the socket together.
    UdpSendBatch outgoing;
    // Kept as a member because the ngtcp2 path holds a pointer to it; setUp() and read() both
    // build the same path from it.
    sockaddr_storage localAddress{};
    socklen_t localLength = 0;
    FakeQuicNodeScript script;
    asio::steady_timer timer;
    // UINT64_MAX means that no wait is pending.
    ngtcp2_tstamp armedExpiry = UINT64_MAX;
    // Raised for every new wait, so the handler of a replaced one can tell that it is out of date.
    std::uint64_t timerGeneration = 0;
    std::string certificatePem, keyPem;

    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    // Once set, read(), flush() and close() return at once, and nothing here clears it.
    bool ended = false;
    bool handshakeDone = false;

    // The client's stream and what the node writes on it.
    std::int64_t clientStream = -1;
    // Stream bytes that do not yet make up a whole frame.
    Bytes received;
    bool helloSeen = false;
    bool welcomeHeld = false;  // waiting for the probe answer
    bool probeAnswered = false;
    // ngtcp2 keeps pointers to stream data until it is acknowledged, for resending. A deque leaves
    // the chunks already there in place when more are added.
    std::deque<Bytes> outChunks;  // kept for the connection's life
    // Position of the first byte not yet given to ngtcp2: the chunk's index and the offset inside
    // it.
    std::size_t outChunk = 0, outOffset = 0;
    int streamsOpened = 0;
    // Streams the node opened whose single byte and FIN have not been taken by ngtcp2 yet.
    std::vector<std::int64_t> ownStreams;
    // Sent from the front, and only after the handshake; until then they wait here.
    std::deque<Bytes> datagrams;  // to send
    QUICPacketCodec inbound, outbound;
    // Set when the node forwards through a TUN device.
    std::shared_ptr<QuicTunRelay> tun;

    // Read by the test thread.
    mutable std::mutex mutex;
    // This, the two counters and clientClosed are guarded by `mutex`.
    std::string sni;
    std::uint64_t packetCount = 0, datagramCount = 0;
    bool clientClosed = false;
    std::condition_variable closedChanged;
    Mailbox<nlohmann::json> hellos;
    Mailbox<Bytes> frames, packets, probeAnswers;

    bool setUp(const ngtcp2_pkt_hd& header, const udp::endpoint& local);
    // One received packet; the caller flushes afterwards.
    void read(const std::uint8_t* data, std::size_t size);
    // Packets read since the last flush.
    std::size_t unflushed = 0;
    void flush();
    void handOver();
    void armTimer();
    void onStreamBytes(const std::uint8_t* data, std::size_t size);
    void onFrame(const Bytes& payload);
    void onDatagram(const std::uint8_t* data, std::size_t size);
    void sendWelcome();
    void queueFrame(std::string_view payload);
    void openStreams();
    void close(std::uint64_t code);

    // Runs inside read(), so it only queues; the flush after the round sends the probe. With
    // welcomeHeld set, onFrame() skips the welcome and onDatagram() sends it when the probe's
    // answer arrives.
    static int handshakeCompleted(ngtcp2_conn*, void* user) {
        auto* self = static_cast<Impl*>(user);
        self->handshakeDone = true;
        self->openStreams();
        if (self->script.probeBeforeWelcome) {
            self->welcomeHeld = true;
            self->datagrams.push_back(FakeQuicNode::probe(Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
        }
        return 0;
    }
    static int recvStreamData(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t,
                              const std::uint8_t* data, std::size_t size, void* user, void*) {
        auto* self = static_cast<Impl*>(user);
        // onStreamBytes() copies the data, so the window is given back at once. Without both calls
        // the client would stall once it had used up the initial limits, 1 MiB on the stream and 4
        // MiB on the connection.
        ngtcp2_conn_extend_max_stream_offset(conn, id, size);
        ngtcp2_conn_extend_max_offset(conn, size);
        // The low two bits of a stream id tell its kind: 0, 4 and 8 are bidirectional streams
        // opened by the client, 1 and 5 by the server. The first one with data becomes the tunnel
        // stream; data on others is credited but dropped.
        if (self->clientStream < 0 && (id & 0x3) == 0) self->clientStream = id;
        if (id == self->clientStream) self->onStreamBytes(data, size);
        return 0;
    }
    static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user) {
        static_cast<Impl*>(user)->onDatagram(data, size);
        return 0;
    }
    // The client allowed more streams, so openStreams() goes on where it had to stop.
    static int extendStreams(ngtcp2_conn*, std::uint64_t, void* user) {
        static_cast<Impl*>(user)->openStreams();
        return 0;
    }
    static void rand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(out, size); }
    // The new id need not be recorded, because the node finds sessions by the sender's address and
    // not by connection id.
    static int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
        cid->datalen = length;
        randomBytes(cid->data, length);
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    // Runs once GnuTLS has processed the ClientHello, as only then is the name known. Without a
    // name, or with one too long for the buffer, sni stays empty; returning 0 lets the handshake
    // go on.
    static int clientHello(gnutls_session_t session, unsigned, unsigned, unsigned, const gnutls_datum_t*) {
        auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
        auto* self = static_cast<Impl*>(ref->user_data);
        char name[256];
        std::size_t size = sizeof(name);
        unsigned type = 0;
        if (gnutls_server_name_get(session, name, &size, &type, 0) == 0) {
            std::lock_guard lock(self->mutex);
            self->sni.assign(name, size);
        }
        return 0;
    }
};

// Builds the ngtcp2 connection from the client's first packet, then the TLS session, and ties them
// together. On false the caller drops the session, and the destructor frees whatever had been
// made.
bool FakeQuicSession::Impl::setUp(const ngtcp2_pkt_hd& header, const udp::endpoint& local) {
    ngtcp2_callbacks callbacks{};
    callbacks.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &Impl::rand;
    callbacks.get_new_connection_id = &Impl::newConnectionID;
    callbacks.handshake_completed = &Impl::handshakeCompleted;
    callbacks.recv_stream_data = &Impl::recvStreamData;
    callbacks.recv_datagram = &Impl::recvDatagram;
    callbacks.extend_max_local_streams_bidi = &Impl::extendStreams;

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = 4 * 1024 * 1024;
    params.initial_max_stream_data_bidi_local = 1024 * 1024;
    params.initial_max_stream_data_bidi_remote = 1024 * 1024;
    // With 0 the client cannot open its tunnel stream at all; otherwise it gets exactly one.
    params.initial_max_streams_bidi = script.refuseStreams ? 0 : 1;
    params.initial_max_streams_uni = 0;
    params.max_idle_timeout = 60 * NGTCP2_SECONDS;
    // 0 tells the client that the node takes no datagrams; otherwise frames of up to 1200 bytes
    // are accepted.
    params.max_datagram_frame_size = script.refuseDatagrams ? 0 : 1200;
    // The client compares this with the destination id of its own first packet and fails the
    // handshake if they differ.
    params.original_dcid = header.dcid;

    ngtcp2_cid scid;
    scid.datalen = 16;
    randomBytes(scid.data, scid.datalen);
    // Must come before the path below, which points at localAddress.
    std::memcpy(&localAddress, local.data(), local.size());
    localLength = static_cast<socklen_t>(local.size());
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress), localLength},
                     {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
                      static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
    // header.scid is the client's id, where the node's packets go; scid is the random one the node
    // picked for itself. `this` becomes the `user` pointer of the callbacks.
    if (ngtcp2_conn_server_new(&conn, &header.scid, &scid, &path, header.version, &callbacks, &settings, &params,
                               nullptr, this) != 0) {
        conn = nullptr;
        return false;
    }
    gnutls_datum_t cert{reinterpret_cast<unsigned char*>(certificatePem.data()),
                        static_cast<unsigned>(certificatePem.size())};
    gnutls_datum_t key{reinterpret_cast<unsigned char*>(keyPem.data()), static_cast<unsigned>(keyPem.size())};
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>(alpnText)),
                        static_cast<unsigned>(std::strlen(alpnText))};
    // The chain runs in order and stops at the first failure: the credentials exist before the key
    // is loaded into them, and the session before it is configured.
    const bool ready =
        gnutls_certificate_allocate_credentials(&credentials) == 0 &&
        gnutls_certificate_set_x509_key_mem(credentials, &cert, &key, GNUTLS_X509_FMT_PEM) == 0 &&
        gnutls_init(&session, GNUTLS_SERVER | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) == 0 &&
        ngtcp2_crypto_gnutls_configure_server_session(session) == 0 &&
        gnutls_priority_set_direct(session, tlsPriority, nullptr) == 0 &&
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) == 0 &&
        gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY) == 0;
    if (!ready) return false;
    // Needed before the first packet is read, since clientHello() and the ngtcp2 helpers look up
    // the connection through this pointer.
    gnutls_session_set_ptr(session, &connRef);
    gnutls_handshake_set_hook_function(session, GNUTLS_HANDSHAKE_CLIENT_HELLO, GNUTLS_HOOK_POST, &Impl::clientHello);
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return true;
}

// Hands one datagram to ngtcp2, which calls the static callbacks above before it returns. Frames
// and datagrams they queue stay queued until the next flush().
void FakeQuicSession::Impl::read(const std::uint8_t* data, std::size_t size) {
    if (ended || !conn) return;
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress), localLength},
                     {const_cast<ngtcp2_sockaddr*>(reinterpret_cast<const ngtcp2_sockaddr*>(remote.data())),
                      static_cast<ngtcp2_socklen>(remote.size())},
                     nullptr};
    ngtcp2_pkt_info pi{};
    const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, data, size, timestamp());
    if (rv != 0) {
        // The packet was of no use but the connection lives on. Any other error ends the session,
        // including the one ngtcp2 returns after the client's CONNECTION_CLOSE.
        if (rv == NGTCP2_ERR_DISCARD_PKT) return;
        ended = true;
        timer.cancel();
        {
            // Changed under the lock so that waitClientClosed() cannot miss it between testing the
            // flag and going to sleep.
            std::lock_guard lock(mutex);
            clientClosed = true;
        }
        closedChanged.notify_all();
        return;
    }
    // The node flushes once after a round of reads, so the client's packets
    // of one round are acknowledged together.
}

// May be called repeatedly, since streamsOpened counts across calls. With extraStreams 3 and a
// client that allows one stream, the first call opens one; after the client raises its limit to
// three, the next call opens the other two.
void FakeQuicSession::Impl::openStreams() {
    if (!handshakeDone) return;
    static std::uint8_t byte = 'x';
    while (streamsOpened < script.extraStreams) {
        std::int64_t id = -1;
        if (ngtcp2_conn_open_bidi_stream(conn, &id, nullptr) != 0) return;  // more once the client allows
        ++streamsOpened;
        ownStreams.push_back(id);
        (void)byte;
    }
}

// Cuts the stream into frames, which may be split anywhere between calls. For 00 00 00 02 7b 7d 00
// 00 it passes on the payload "{}", moves offset to 6 and keeps the last two bytes as the start of
// the next length.
void FakeQuicSession::Impl::onStreamBytes(const std::uint8_t* data, std::size_t size) {
    received.insert(received.end(), data, data + size);
    std::size_t offset = 0;
    while (received.size() - offset >= 4) {
        const std::uint32_t length = frameLength(&received[offset]);
        // Cannot wrap, as the loop condition guarantees four bytes past offset. A length of 0
        // passes and gives an empty payload.
        if (received.size() - offset - 4 < length) break;
        Bytes payload(received.begin() + static_cast<long>(offset + 4),
                      received.begin() + static_cast<long>(offset + 4 + length));
        offset += 4 + length;
        onFrame(payload);
        // The frame may have closed the connection, and then no further frame is handled.
        if (ended) return;
    }
    received.erase(received.begin(), received.begin() + static_cast<long>(offset));
}

// Takes the client's first frame as its hello, whatever it holds. Parsing without exceptions turns
// bad JSON into a discarded value, which is still pushed, so the test sees that something came.
void FakeQuicSession::Impl::onFrame(const Bytes& payload) {
    if (!helloSeen) {
        helloSeen = true;
        hellos.push(nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false));
        if (script.closeAfterHello) {
            close(*script.closeAfterHello);
            return;
        }
        // A held welcome is sent by onDatagram() instead, when the probe's answer comes.
        if (!welcomeHeld) sendWelcome();
        return;
    }
    if (script.record) frames.push(payload);
    if (!payload.empty() && payload[0] == '{') {
        const auto object = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
        // is_object() has to be tested first, because value() throws on any other kind of JSON.
        if (script.answerPings && object.is_object() && object.value("type", "") == "ping") {
            queueFrame(FakeNode::pongText(object.value("nonce", "")));
        }
    }
}

// With sendWelcome off, the afterWelcome frames are left out too.
void FakeQuicSession::Impl::sendWelcome() {
    if (!script.sendWelcome) return;
    queueFrame(script.welcome ? *script.welcome : FakeNode::welcomeText());
    for (const auto& frame : script.afterWelcome) queueFrame(frame);
}

// Only queues; the caller sees to the flush. During a read that is the node's touch(), and in
// sendFrame() the posted call itself.
void FakeQuicSession::Impl::queueFrame(std::string_view payload) {
    outChunks.push_back(FakeNode::frame(payload));
}

// The first byte chooses the case: 2 is a probe, 3 an answer to one, and the rest goes to the
// packet codec.
void FakeQuicSession::Impl::onDatagram(const std::uint8_t* data, std::size_t size) {
    {
        std::lock_guard lock(mutex);
        ++datagramCount;
    }
    if (size == 0) return;
    // The answer is the probe with its first byte changed from 2 to 3, so nonce and padding return
    // as they came. A probe shorter than 9 bytes, or one that arrives while answers are off, goes
    // on to the codec below.
    if (data[0] == 2 && size >= 9 && script.answerProbes) {
        Bytes answer(data, data + size);
        answer[0] = 3;
        datagrams.push_back(std::move(answer));
        return;
    }
    if (data[0] == 3) {
        if (script.record) probeAnswers.push(Bytes(data, data + size));
        // If the hello has not come yet, clearing the flag is enough: onFrame() then sends the
        // welcome itself. Either order of hello and answer gives one welcome.
        if (welcomeHeld) {
            welcomeHeld = false;
            if (helloSeen && !script.closeAfterHello) sendWelcome();
        }
        return;
    }
    auto packet = inbound.decode(std::span(data, size), seconds());
    // No packet came out of this datagram, so only datagramCount has grown.
    if (!packet) return;
    {
        std::lock_guard lock(mutex);
        ++packetCount;
    }
    if (script.record) packets.push(*packet);
    // With a device the packet is forwarded, whatever echoPackets says.
    if (tun) {
        tun->fromClient(shared_from_this(), *packet);
        return;
    }
    if (!script.echoPackets) return;
    auto pieces = outbound.encode(*packet);
    // For pieces a, b, reversed sends b, a and duplicated sends a, a, b, b. The copy below is
    // pushed first because the second push moves the piece away.
    if (script.echo == FakeQuicNodeScript::Echo::reversed) std::reverse(pieces.begin(), pieces.end());
    for (auto& piece : pieces) {
        if (script.echo == FakeQuicNodeScript::Echo::duplicated) datagrams.push_back(piece);
        datagrams.push_back(std::move(piece));
    }
}

// Sends CONNECTION_CLOSE with the application's code straight to the socket, past `outgoing`.
// Frames and datagrams still queued are not sent, and clientClosed stays as it is, since this end
// closed.
void FakeQuicSession::Impl::close(std::uint64_t code) {
    if (ended || !conn) return;
    ngtcp2_connection_close_error error;
    ngtcp2_connection_close_error_set_application_error(&error, code, nullptr, 0);
    std::uint8_t buffer[1500];
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buffer, sizeof(buffer), &error, timestamp());
    if (n > 0) {
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(buffer, static_cast<std::size_t>(n)), remote, 0, ignored);
    }
    ended = true;
    timer.cancel();
}

// Writes what ngtcp2 allows at this moment, one packet or part of one per pass: first datagrams,
// then the node's own streams, then the tunnel stream, then plain packets. It is needed after
// reads even with empty queues, since it also sends acknowledgements and arms the timer.
void FakeQuicSession::Impl::flush() {
    unflushed = 0;
    if (ended || !conn) return;
    const ngtcp2_tstamp now = timestamp();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    bool streamBlocked = false;
    std::size_t ownStream = 0;
    // Static because ngtcp2 may need the byte again for a resend after this call has returned.
    static std::uint8_t byte = 'x';
    for (int guard = 0; guard < 10000; ++guard) {
        if (outgoing.full()) handOver();
        const auto room = outgoing.room();
        std::uint8_t* buffer = room.data();
        const std::size_t bufferSize = room.size();
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize written = 0;
        if (handshakeDone && !datagrams.empty()) {
            // Several datagrams share a packet where they fit, as the client packs them.
            int accepted = 0;
            // With three datagrams queued, the first two are written with the MORE flag, which
            // leaves the packet open, and the third without it, which finishes the packet.
            ngtcp2_vec vec{datagrams.front().data(), datagrams.front().size()};
            const auto flags = datagrams.size() > 1 ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE;
            written = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, buffer, bufferSize, &accepted, flags, 0, &vec, 1,
                                                  now);
            // The client takes no datagrams, or none this large. The entry is dropped, or every
            // later pass would fail on it again.
            if (written == NGTCP2_ERR_INVALID_STATE || written == NGTCP2_ERR_INVALID_ARGUMENT) {
                datagrams.pop_front();
                continue;
            }
            // A packet can be written without the datagram when there was no room for it; it then
            // stays in front for the next pass.
            if (accepted) datagrams.pop_front();
            // The packet is still open. Nothing is committed, so the next pass goes on filling it.
            if (written == NGTCP2_ERR_WRITE_MORE) continue;
        } else if (ownStream < ownStreams.size()) {
            ngtcp2_vec vec{&byte, 1};
            ngtcp2_ssize consumed = -1;
            written = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer, bufferSize, &consumed,
                                                NGTCP2_WRITE_STREAM_FLAG_FIN, ownStreams[ownStream], &vec, 1, now);
            // This stream cannot be written now; the index moves past it so that the others get
            // their turn. It stays in the list, and the next flush tries it again from the start.
            if (written < 0 && written != NGTCP2_ERR_WRITE_MORE) {
                ++ownStream;
                continue;
            }
            // The erase moves the next stream to this index, so ownStream is not raised here.
            if (consumed > 0) ownStreams.erase(ownStreams.begin() + static_cast<long>(ownStream));
        } else if (clientStream >= 0 && outChunk < outChunks.size() && !streamBlocked) {
            // Offers up to 16 chunks at once so that small frames share a packet; the first starts
            // at the byte where the last write stopped.
            ngtcp2_vec vecs[16];
            std::size_t count = 0;
            for (std::size_t i = outChunk; i < outChunks.size() && count < 16; ++i) {
                const std::size_t skip = i == outChunk ? outOffset : 0;
                vecs[count++] = {outChunks[i].data() + skip, outChunks[i].size() - skip};
            }
            ngtcp2_ssize consumed = -1;
            written = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buffer, bufferSize, &consumed,
                                                NGTCP2_WRITE_STREAM_FLAG_NONE, clientStream, vecs, count, now);
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Holds for this flush only. The next passes fall through to plain packets, so
                // acknowledgements still go out while the stream waits for credit.
                streamBlocked = true;
                continue;
            }
            // Moves the position by the bytes taken. With chunks of 10 and 20 bytes, outOffset 4
            // and 11 consumed, 6 finish the first chunk and 5 go to the second: outChunk rises by
            // one and outOffset becomes 5. When nothing was taken, consumed is -1 and the loop
            // does not run.
            for (auto left = consumed; left > 0 && outChunk < outChunks.size();) {
                const auto rest = static_cast<ngtcp2_ssize>(outChunks[outChunk].size() - outOffset);
                if (left >= rest) {
                    left -= rest;
                    ++outChunk;
                    outOffset = 0;
                } else {
                    outOffset += static_cast<std::size_t>(left);
                    left = 0;
                }
            }
        } else {
            // No queued data can go now, but handshake data, acknowledgements and resends may
            // still be due.
            written = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, buffer, bufferSize, now);
        }
        if (written < 0) {
            ended = true;
            timer.cancel();
            return;
        }
        // Nothing is left to send, or congestion control allows no more. What remains queued waits
        // for the next flush, after a read or a timer.
        if (written == 0) break;
        outgoing.commit(static_cast<std::size_t>(written));
    }
    handOver();
    // Tells ngtcp2 when these packets left, for its pacing. It comes before armTimer(), because it
    // can change the expiry read there.
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    armTimer();
    // The queue may have shrunk below the relay's limit, so the device can be read again.
    if (tun) tun->read();
}

// The node's thread has nothing else to do meanwhile, so it waits for the
// socket to take everything.
void FakeQuicSession::Impl::handOver() {
    while (outgoing.send(socket.native_handle()) == UdpSendBatch::Outcome::blocked) {
        // The wait ends after 100 ms at the latest, and the send is tried again whatever poll()
        // reported.
        pollfd wait{socket.native_handle(), POLLOUT, 0};
        ::poll(&wait, 1, 100);
    }
}

void FakeQuicSession::Impl::armTimer() {
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    // Only a sooner expiry moves the pending wait (each move is a system
    // call); a wait that ends early just finds nothing due.
    if (expiry == UINT64_MAX || (armedExpiry != UINT64_MAX && expiry + NGTCP2_MILLISECONDS >= armedExpiry)) return;
    // With a wait armed for 50 ms, an expiry at 40 ms moves it, while one at 49.5 ms, less than a
    // millisecond sooner, or one at 80 ms does not.
    armedExpiry = expiry;
    const std::uint64_t generation = ++timerGeneration;
    const ngtcp2_tstamp now = timestamp();
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    // Setting a new expiry cancels the earlier wait, whose handler still runs; its older
    // generation keeps it from clearing the new armedExpiry. The weak pointer keeps a pending
    // timer from holding the session alive.
    timer.async_wait([weak = weak_from_this(), generation](const boost::system::error_code& error) {
        auto self = weak.lock();
        if (!self || generation != self->timerGeneration) return;
        // Cleared before the flush, or armTimer() would take the finished wait for a pending one.
        self->armedExpiry = UINT64_MAX;
        if (error || self->ended) return;
        // Nonzero means that the connection is over, for example after the idle timeout;
        // clientClosed is not set then. Otherwise the flush sends what became due.
        if (ngtcp2_conn_handle_expiry(self->conn, timestamp()) != 0) {
            self->ended = true;
            return;
        }
        self->flush();
    });
}

FakeQuicSession::FakeQuicSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeQuicSession::~FakeQuicSession() = default;

// The hello is put back after it is taken, so repeated calls return it again.
nlohmann::json FakeQuicSession::hello(std::chrono::milliseconds limit) {
    auto value = impl_->hellos.take(limit, "hello");
    impl_->hellos.push(value);  // stays readable
    return value;
}

std::string FakeQuicSession::serverName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sni;
}

// Holds the frames after the hello, and only those that came while script.record was set.
Bytes FakeQuicSession::nextFrame(std::chrono::milliseconds limit) { return impl_->frames.take(limit, "frame"); }

// The limit covers the whole wait, not each frame. Other frames taken on the way are dropped.
// After the deadline a take still gets 1 ms, so it ends by throwing once the box is empty.
std::string FakeQuicSession::waitForPing(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        const Bytes frame = nextFrame(std::max(left, std::chrono::milliseconds(1)));
        const auto object = nlohmann::json::parse(frame.begin(), frame.end(), nullptr, false);
        if (object.is_object() && object.value("type", "") == "ping") return object.value("nonce", "");
    }
}

Bytes FakeQuicSession::nextPacket(std::chrono::milliseconds limit) { return impl_->packets.take(limit, "packet"); }

Bytes FakeQuicSession::nextProbeAnswer(std::chrono::milliseconds limit) {
    return impl_->probeAnswers.take(limit, "probe answer");
}

std::uint64_t FakeQuicSession::packetsReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->packetCount;
}

std::uint64_t FakeQuicSession::datagramsReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->datagramCount;
}

// Datagrams the carrier may hold before the device is read again.
constexpr std::size_t tunQueuedDatagrams = 256;

// On a change of carrier the device is read again, because the old carrier's full queue may have
// held reading back. The packet is only copied here; writeToDevice() passes it on after the round.
void QuicTunRelay::fromClient(const std::shared_ptr<FakeQuicSession::Impl>& session, const Bytes& packet) {
    if (stopped) return;
    if (carrier.lock() != session) {
        carrier = session;
        read();
    }
    toDevice.push_back(packet);
}

// Called by the node once the sessions of a round have been flushed. After stop() the waiting
// packets are discarded.
void QuicTunRelay::writeToDevice() {
    if (flow) {
        // A full device queue drops packets, as a link would.
        if (!stopped && !toDevice.empty()) {
            views.assign(toDevice.begin(), toDevice.end());
            flow->writeBatch(views);
        }
        toDevice.clear();
        return;
    }
    for (const auto& packet : toDevice) {
        if (stopped) break;
        // A full device queue drops the packet, as a link would.
        ssize_t written;
        do {
            // Each write to the device is one packet, so only an interrupted call is repeated.
            written = ::write(device.native_handle(), packet.data(), packet.size());
        } while (written < 0 && errno == EINTR);
    }
    toDevice.clear();
}

void QuicTunRelay::read() {
    if (waiting || stopped) return;
    // Holds back while the carrier has 256 or more datagrams queued: packets then wait in the
    // device, and the carrier's flush() calls this again.
    if (auto session = carrier.lock(); session && session->datagrams.size() >= tunQueuedDatagrams) return;
    waiting = true;
    if (flow) {
        // The buffer is moved to the flow and comes back through readDone(). The dispatch brings
        // the result to the node's thread if the flow calls back on another one.
        flow->readBatch(std::move(room), [weak = weak_from_this(), &io = io](PacketBatch batch) mutable {
            asio::dispatch(io, [weak, batch = std::move(batch)]() mutable {
                if (auto self = weak.lock()) self->readDone(std::move(batch));
            });
        });
        return;
    }
    // The handler keeps the relay alive while it waits; stop() closes the device, which ends the
    // wait with an error.
    device.async_wait(asio::posix::stream_descriptor::wait_read,
                      [self = shared_from_this()](const boost::system::error_code& error) {
                          // Cleared first so that the flush inside drain() can start the next
                          // wait; the read() below then finds it running and returns.
                          self->waiting = false;
                          if (error || self->stopped) return;
                          self->drain();
                          self->read();
                      });
}

void QuicTunRelay::drain() {
    auto session = carrier.lock();
    // An ended session counts as none, so its queue does not fill with datagrams that flush()
    // would not send.
    if (session && session->ended) session.reset();
    // The limit is checked before each packet, so one that encodes to several pieces may pass it a
    // little.
    while (!session || session->datagrams.size() < tunQueuedDatagrams) {
        const auto size = ::read(device.native_handle(), scratch.data(), scratch.size());
        if (size < 0 && errno == EINTR) continue;
        // Stops when the device has nothing more, which needs a non-blocking descriptor; on a
        // blocking one the read would hold up the node's thread.
        if (size <= 0) break;
        // Without a session in use the packets are dropped.
        if (!session) continue;
        auto pieces = session->outbound.encode(std::span<const std::uint8_t>(scratch.data(), static_cast<std::size_t>(size)));
        for (auto& piece : pieces) session->datagrams.push_back(std::move(piece));
    }
    if (session) session->flush();
}

// Queues the whole batch without checking the limit; the read() at the end applies it before more
// is taken.
void QuicTunRelay::readDone(PacketBatch batch) {
    waiting = false;
    if (stopped) return;
    auto session = carrier.lock();
    // Without a session in use the packets are dropped.
    if (session && !session->ended) {
        batch.forEach([&](std::span<const std::uint8_t> packet) {
            for (auto& piece : session->outbound.encode(packet)) session->datagrams.push_back(std::move(piece));
        });
        session->flush();
    }
    batch.clear();
    // Gives the emptied batch back as the buffer of the next read.
    room = std::move(batch);
    read();
}

// The flag stops handlers that still run later, and closing the device ends a pending wait.
void QuicTunRelay::stop() {
    stopped = true;
    boost::system::error_code ignored;
    device.close(ignored);
}

// Returns before anything is sent. The text is copied because the caller's view may be gone when
// the loop gets to it, and the flush is explicit as no round of reads follows. Before the client's
// stream exists, the frame stays queued.
void FakeQuicSession::sendFrame(std::string_view payload) {
    asio::post(impl_->io, [impl = impl_, text = std::string(payload)] {
        impl->queueFrame(text);
        impl->flush();
    });
}

// Sends the bytes as they are, without the packet codec, so a test can send malformed datagrams
// too.
void FakeQuicSession::sendDatagram(const Bytes& datagram) {
    asio::post(impl_->io, [impl = impl_, datagram] {
        impl->datagrams.push_back(datagram);
        impl->flush();
    });
}

void FakeQuicSession::sendProbe(const Bytes& nonce) { sendDatagram(FakeQuicNode::probe(nonce)); }

// Posted so that only the node's thread touches the script; the change applies to this session's
// own copy, from the moment the loop reaches it.
void FakeQuicSession::setAnswerPings(bool answer) {
    asio::post(impl_->io, [impl = impl_, answer] { impl->script.answerPings = answer; });
}

void FakeQuicSession::setAnswerProbes(bool answer) {
    asio::post(impl_->io, [impl = impl_, answer] { impl->script.answerProbes = answer; });
}

void FakeQuicSession::setEchoPackets(bool echo) {
    asio::post(impl_->io, [impl = impl_, echo] { impl->script.echoPackets = echo; });
}

void FakeQuicSession::closeWithCode(std::uint64_t code) {
    asio::post(impl_->io, [impl = impl_, code] { impl->close(code); });
}

// Returns false on timeout, unlike the mailbox waits, which throw.
bool FakeQuicSession::waitClientClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->closedChanged.wait_for(lock, limit, [this] { return impl_->clientClosed; });
}

// ------------------------------------------------------------------ node

struct FakeQuicNode::Impl {
    explicit Impl(FakeQuicNodeOptions o) : options(std::move(o)), socket(io) {}

    FakeQuicNodeOptions options;
    TestCertificate certificate;
    // Declared before the socket, the sessions and the relay, so it is destroyed after them; their
    // timers and descriptors need it until then.
    asio::io_context io;
    // Keeps run() from returning while no handler is pending.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    udp::socket socket;
    udp::endpoint local;
    std::thread thread;
    std::map<udp::endpoint, std::shared_ptr<FakeQuicSession::Impl>> sessions;
    std::shared_ptr<QuicTunRelay> tun;
    UdpReceiveBatch incoming;
    // Set before each onPacket(), which takes the packet's source from here.
    udp::endpoint sender;
    // Sessions that read packets in this round, to flush once after it.
    std::vector<std::shared_ptr<FakeQuicSession::Impl>> touched;
    // The client's sends wait for acknowledgements: a long round of reads
    // acknowledges as it goes, every few packets.
    static constexpr std::size_t acknowledgeEvery = 8;
    // For 20 packets of one session in a round, it flushes after the 8th and the 16th, and the
    // last four wait for the flush at the end of the round. The search keeps a session from being
    // listed twice.
    void touch(const std::shared_ptr<FakeQuicSession::Impl>& session) {
        if (++session->unflushed >= acknowledgeEvery) session->flush();
        if (std::find(touched.begin(), touched.end(), session) == touched.end()) touched.push_back(session);
    }

    // Guards `script` and `seen`, which both threads use.
    mutable std::mutex mutex;
    FakeQuicNodeScript script;
    std::uint64_t seen = 0;
    Mailbox<std::shared_ptr<FakeQuicSession>> started;

    void receive() {
        socket.async_wait(udp::socket::wait_read, [this](const boost::system::error_code& error) {
            // Closed (by the destructor): no further receive, or each would
            // fail at once and the thread never end.
            if (error == asio::error::operation_aborted || !socket.is_open()) return;
            if (!error) {
                // At most 16 batches per wakeup, so that a busy client does not keep timers and
                // posted work waiting.
                for (int round = 0; round < 16; ++round) {
                    const int count = incoming.receive(socket.native_handle());
                    if (count <= 0) break;
                    incoming.forEach([this](std::span<const std::uint8_t> packet, const sockaddr* from, socklen_t length) {
                        std::memcpy(sender.data(), from, std::min<std::size_t>(length, sizeof(sockaddr_storage)));
                        // Sets the endpoint's length to that of the address family, so the lookup
                        // in `sessions` compares real addresses.
                        sender.resize(length);
                        onPacket(packet.data(), packet.size());
                    });
                    // A batch that is not full means that the socket was most likely emptied,
                    // which saves a further call.
                    if (static_cast<std::size_t>(count) < UdpReceiveBatch::capacity) break;
                }
                // Takes the list and leaves an empty one for the next round. Acknowledgements go
                // out here, before the possibly slow write to the device.
                for (auto& session : std::exchange(touched, {})) session->flush();
                if (tun) tun->writeToDevice();
            }
            receive();
        });
    }

    // Works on a copy of the script so that the lock is not held during packet handling.
    void onPacket(const std::uint8_t* buffer, std::size_t size) {
        FakeQuicNodeScript current;
        {
            std::lock_guard lock(mutex);
            ++seen;
            current = script;
        }
        // Checked for every datagram, so silence also covers sessions already running; the
        // datagram has been counted by then.
        if (current.silent) return;
        auto found = sessions.find(sender);
        if (found != sessions.end()) {
            found->second->read(buffer, size);
            touch(found->second);
            return;
        }
        ngtcp2_pkt_hd header;
        // Only a valid first packet of a client starts a session; others from unknown senders are
        // dropped without an answer.
        if (ngtcp2_accept(&header, buffer, size) != 0) return;
        auto session = std::make_shared<FakeQuicSession::Impl>(FakeQuicSession::Impl::NodeLink{&socket, &io}, sender,
                                                                current, certificate);
        if (!session->setUp(header, local)) return;
        session->tun = tun;
        sessions[sender] = session;
        // Handed to the test on the first packet, before the handshake, so nextSession() also
        // returns connections whose handshake fails later.
        started.push(std::make_shared<FakeQuicSession>(session));
        session->read(buffer, size);
        touch(session);
    }
};

// Everything is prepared before the thread starts, so nothing here needs a lock, and a failed bind
// throws before there is a thread to join.
FakeQuicNode::FakeQuicNode(FakeQuicNodeOptions options) : impl_(std::make_shared<Impl>(std::move(options))) {
    Impl& impl = *impl_;
    impl.script = impl.options.script;
    if (impl.options.certificate) {
        impl.certificate = *impl.options.certificate;
    } else {
        CertificateOptions certificateOptions;
        certificateOptions.commonName = "fake quic node";
        // Lets a client that connects to the bare address verify the certificate against it.
        certificateOptions.ipAddresses = {impl.options.address};
        impl.certificate = makeSelfSigned(certificateOptions);
    }
    const udp::endpoint endpoint(asio::ip::make_address(impl.options.address), impl.options.port);
    if (impl.options.packetFlow) {
        impl.tun = std::make_shared<QuicTunRelay>(impl.io, impl.options.packetFlow(impl.io.get_executor()));
    } else if (impl.options.tunDescriptor >= 0) {
        impl.tun = std::make_shared<QuicTunRelay>(impl.io, impl.options.tunDescriptor);
    }
    impl.socket.open(endpoint.protocol());
    impl.socket.bind(endpoint);
    // The receive loop reads until nothing is left and handOver() relies on a send reporting that
    // it would block; a blocking socket would stall the node's thread in both.
    impl.socket.non_blocking(true);
    UdpReceiveBatch::enableCoalescing(impl.socket.native_handle());
    // The node's one thread also writes the device: room for the client's
    // bursts meanwhile. A dropped packet of the client's may carry the last
    // acknowledgements of the node's datagrams, and the library sends no
    // probe for packets with datagrams only, so the node's sending would
    // wait for good (the transport benchmark's echo stopped so, at times for
    // a whole run).
    UdpReceiveBatch::reserveRoom(impl.socket.native_handle(), 8 * 1024 * 1024);
    // Read back after the bind, because with port 0 the system has just chosen the real one.
    impl.local = impl.socket.local_endpoint();
    impl.receive();
    impl.thread = std::thread([this] { impl_->io.run(); });
}

FakeQuicNode::~FakeQuicNode() {
    // Runs on the node's thread, so the teardown cannot overlap a handler. Sessions are only
    // marked as ended; clients get no CONNECTION_CLOSE.
    asio::post(impl_->io, [impl = impl_.get()] {
        boost::system::error_code ignored;
        impl->socket.close(ignored);
        if (impl->tun) impl->tun->stop();
        for (auto& [endpoint, session] : impl->sessions) {
            session->ended = true;
            session->timer.cancel();
        }
        impl->work.reset();
        // A read of the device's packet flow may still be outstanding.
        impl->io.stop();
    });
    // The handlers use a raw pointer to impl_, so the thread must be finished before impl_ is
    // released.
    impl_->thread.join();
    // Sessions go with the node; test handles keep only the recorded data.
}

const std::string& FakeQuicNode::address() const { return impl_->options.address; }
std::uint16_t FakeQuicNode::port() const { return impl_->local.port(); }
const TestCertificate& FakeQuicNode::certificate() const { return impl_->certificate; }

// Running sessions keep the copy they started with, except for `silent`, which onPacket() reads
// anew for each datagram.
void FakeQuicNode::setScript(FakeQuicNodeScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

std::shared_ptr<FakeQuicSession> FakeQuicNode::nextSession(std::chrono::milliseconds limit) {
    return impl_->started.take(limit, "session");
}

// Counts every datagram that reached onPacket(), also those dropped in silence or not accepted.
std::uint64_t FakeQuicNode::datagramsSeen() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Always 1000 bytes: the type byte 2, eight bytes for the nonce, then zeros. The nonce {1, 2}
// gives 02 01 02 00 and so on; one longer than eight bytes is cut.
Bytes FakeQuicNode::probe(const Bytes& nonce) {
    Bytes datagram(1000, 0);
    datagram[0] = 2;
    std::copy_n(nonce.begin(), std::min<std::size_t>(nonce.size(), 8), datagram.begin() + 1);
    return datagram;
}

}  // namespace qm::test
