/*
 * Runs the client side of one QUIC connection: ngtcp2 does the protocol, GnuTLS the TLS 1.3
 * handshake, and asio the UDP socket, resolver and timer. QuicChannel is the owner's handle, while
 * Impl holds the state and is kept alive by its pending handlers. Packets read in onReadable make
 * library callbacks record events, which deliver later hands to the owner. Sends wait in
 * streamChunks or pendingBatch until flush packs them, and their completions run once the socket
 * has the packets. Set the handlers before start, and open the control stream after the handshake
 * and before streamSend. Failures and the owner's close meet in end, which acts once.
 */
#include "platform/net/quic_channel.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <variant>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include "platform/net/gnutls_trust.hpp"
#include "platform/net/udp_batch.hpp"

namespace qm {

namespace asio = boost::asio;
using asio::ip::udp;

namespace {

// The TLS 1.3 suites and groups QUIC can use; no middlebox compatibility mode.
constexpr const char* tlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1:%DISABLE_TLS13_COMPAT_MODE";

// Sizes sendBuffer, which holds closing packets; other packets are written straight into the
// outgoing batch.
constexpr std::size_t packetBufferSize = 1500;

// Nanoseconds of a monotonic clock, as ngtcp2 expects. Settings, reads, writes and expiries must
// share this clock, or the library's deadlines could not be compared with the present.
ngtcp2_tstamp timestamp() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
            .count());
}

void randomBytes(std::uint8_t* out, std::size_t size) {
    if (gnutls_rnd(GNUTLS_RND_RANDOM, out, size) != 0) std::memset(out, 0, size);
}

// Tells literal IPv4 and IPv6 addresses from host names. Sixteen bytes hold the longer of the two
// binary forms.
bool isAddress(const std::string& host) {
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

Error quicError(NetCode code, const std::string& what) { return netError(code, "QUIC: " + what); }

Error fromLibraryError(int code, const std::string& what) {
    return quicError(NetCode::networkConnectionLost, what + ": " + ngtcp2_strerror(code));
}

}  // namespace

// Separate from the channel so that socket, timer and resolver handlers can still hold it after
// the owner has let the channel go.
struct QuicChannel::Impl : std::enable_shared_from_this<QuicChannel::Impl> {
    struct HandshakeDone {};
    // The bytes are copied because the library's pointer is good only during its callback, while
    // the event is handled after it.
    struct StreamData {
        Bytes bytes;
        bool fin;
    };
    struct Datagram {
        Bytes bytes;
    };
    struct IncomingStream {
        std::int64_t id;
    };
    using Event = std::variant<HandshakeDone, StreamData, Datagram, IncomingStream>;

    // Chunks lie end to end in the stream: after sends of 100 and 50 bytes their starts are 0 and
    // 100, and streamQueued is 150.
    struct StreamChunk {
        Bytes bytes;
        std::uint64_t start;  // stream offset of the first byte
        SendCompletion completion;
    };
    // The datagrams of one send, packed in order; `next` is the first not
    // yet packed.
    struct PendingBatch {
        std::vector<DatagramPieces> datagrams;
        Bytes owned;  // the bytes of a single datagram handed over by value
        // One entry per datagram, at the same index. An empty entry means no error; flush fills in
        // refusals and cancelPending fills in cancellations.
        std::vector<std::optional<Error>> results;
        std::size_t next = 0;
        BatchCompletion completion;
    };

    explicit Impl(const SerialQueue& q) : queue(q), socket(q.executor()), timer(q.executor()), resolver(q.executor()) {
        // The TLS helper finds the connection through this reference. It reads the member at call
        // time, so it can be set up here, before the connection exists.
        connRef.get_conn = [](ngtcp2_crypto_conn_ref* ref) { return static_cast<Impl*>(ref->user_data)->conn; };
        connRef.user_data = this;
    }
    // Covers an Impl that goes without end having run; after end there is nothing left to free.
    ~Impl() { release(); }

    SerialQueue queue;
    udp::socket socket;
    asio::steady_timer timer;
    ngtcp2_tstamp armedExpiry = UINT64_MAX;  // when the pending wait ends; none: UINT64_MAX
    // Number of the latest wait. Cancelling cannot recall a handler that is already queued, so a
    // handler compares its own number with this one and does nothing if they differ.
    std::uint64_t timerGeneration = 0;
    udp::resolver resolver;
    Parameters parameters;

    // Handlers, copied from the channel at start.
    std::function<void()> onHandshakeDone;
    std::function<void(std::span<const std::uint8_t>, bool)> onStreamData;
    std::function<void(std::span<const std::uint8_t>)> onDatagram;
    std::function<void(std::int64_t)> onIncomingStream;
    // The number is the peer's application close code; it is empty when the connection ended in
    // another way.
    std::function<void(const Error&, std::optional<std::uint64_t>)> onClosed;

    // Null before setUpConnection and again after release, so code that can run at either time
    // tests it first.
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    ngtcp2_crypto_conn_ref connRef{};
    sockaddr_storage localAddress{};
    socklen_t localLength = 0;
    sockaddr_storage remoteAddress{};
    socklen_t remoteLength = 0;

    bool started = false;
    // Set by end and not reset. Handlers that were already queued test it before touching the
    // socket or the connection.
    bool closed = false;
    bool handshakeDone = false;
    // A flush is already on the queue, so further sends join it.
    bool flushPosted = false;
    bool waitingWritable = false;
    // Empty until the certificate check has run. onReadable uses it to tell a refused certificate
    // from other handshake failures.
    std::optional<TrustDecision> decision;
    std::vector<Event> events;
    std::vector<std::int64_t> streamsToShut;
    // A callback of the library failed; the error to end with.
    std::optional<Error> callbackError;

    // Stays -1 until openControlStream succeeds; stream sends are refused until then.
    std::int64_t controlStream = -1;
    std::deque<StreamChunk> streamChunks;  // kept until acknowledged
    // Does not pass streamQueued; the bytes between the two are still to be packed.
    std::uint64_t streamWritten = 0;       // stream offset packed so far
    std::uint64_t streamQueued = 0;        // stream offset of the end of the queue
    // Chunks before this index are packed whole and stay only for retransmission; the ones from it
    // on still have unpacked bytes. flush raises it and acknowledgements lower it.
    std::size_t completedChunks = 0;       // chunks at the front whose completion ran
    // The single waiting slot: datagram sends are refused while it is filled. It empties once the
    // last datagram is packed or refused.
    std::optional<PendingBatch> pendingBatch;
    // Packets written but not yet taken by the socket, and the completions
    // that wait for them to go.
    struct Handed {
        SendCompletion stream;
        std::optional<PendingBatch> batch;
    };
    UdpSendBatch outgoing;
    std::vector<Handed> afterHanded;
    UdpReceiveBatch incoming;

    std::uint8_t sendBuffer[packetBufferSize];

    // Lifecycle.
    void start();
    void connectTo(const udp::endpoint& remote);
    void setUpConnection();
    void release();
    void end(const Error& error, std::optional<std::uint64_t> applicationCode, bool tellPeer);
    // The owner's close: nothing more is called but pending completions.
    void closeByOwner() {
        if (closed) return;
        // Cleared before end, which would otherwise report the close to the owner who asked for
        // it.
        onClosed = nullptr;
        // Before the handshake is done the peer gets no closing packet.
        end(cancelledError(), std::nullopt, handshakeDone);
    }
    void cancelPending();

    // I/O.
    void readLoop();
    void onReadable();
    void scheduleFlush();
    void flush();
    bool handOver();
    void runHanded();
    void finishBatchIfPacked();
    void waitWritable();
    void armTimer();
    void deliver();
    void writeClose(const ngtcp2_connection_close_error& error);

    // Library callbacks.
    static int handshakeCompleted(ngtcp2_conn*, void* user);
    static int recvStreamData(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                              std::size_t size, void* user, void*);
    static int ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* user,
                               void*);
    static int streamOpen(ngtcp2_conn*, std::int64_t id, void* user);
    static int recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* user);
    // The low bit of a stream id marks a server's stream and the next bit a one-way stream. So id
    // 1 frees a place for another peer stream, while id 0 is ours and id 3 is one-way, and neither
    // does.
    static int streamClose(ngtcp2_conn* conn, std::uint32_t, std::int64_t id, std::uint64_t, void*, void*) {
        // A stream of the peer's is gone: the peer may open another (the
        // library leaves the limit where it was).
        if ((id & 0x1) != 0 && (id & 0x2) == 0) ngtcp2_conn_extend_max_streams_bidi(conn, 1);
        return 0;
    }
    static void rand(std::uint8_t* out, std::size_t size, const ngtcp2_rand_ctx*) { randomBytes(out, size); }
    // The new ids are not stored: the socket is connected and serves one connection, so no packet
    // has to be matched to a connection by its id.
    static int newConnectionID(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t length, void*) {
        cid->datalen = length;
        randomBytes(cid->data, length);
        randomBytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
        return 0;
    }
    static int verify(gnutls_session_t session);
};

// ---------------------------------------------------------------- callbacks

int QuicChannel::Impl::handshakeCompleted(ngtcp2_conn*, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Set at once, so the flush at the end of this read can already pack waiting datagrams; the
    // owner's handler runs later, in deliver.
    self->handshakeDone = true;
    self->events.emplace_back(HandshakeDone{});
    return 0;
}

int QuicChannel::Impl::recvStreamData(ngtcp2_conn* conn, std::uint32_t flags, std::int64_t id, std::uint64_t,
                                      const std::uint8_t* data, std::size_t size, void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    // Data is handed on at once, so the windows open by what arrived.
    ngtcp2_conn_extend_max_stream_offset(conn, id, size);
    // The windows open before the stream is checked. Bytes of a stream that is being shut also
    // count against the connection's window and would otherwise use it up.
    ngtcp2_conn_extend_max_offset(conn, size);
    if (id != self->controlStream) return 0;  // a stream of the peer's, being shut
    // Recorded rather than handed on: the owner's handler may close the channel, which would free
    // the connection the library is still working in. The end of the stream can come with no
    // bytes, as an empty event with `fin` set.
    self->events.emplace_back(StreamData{Bytes(data, data + size), (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0});
    return 0;
}

int QuicChannel::Impl::ackedStreamData(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size,
                                       void* user, void*) {
    auto* self = static_cast<Impl*>(user);
    if (id != self->controlStream) return 0;
    // The library reports acknowledged stream data in order and without gaps, so this is the end
    // of what the peer has from the start on. With chunks ending at 100 and 150, an end of 120
    // drops the first and keeps the second. Chunks must stay until then because ngtcp2 does not
    // copy stream data and reads it again to retransmit.
    const std::uint64_t acked = offset + size;
    // Drop the chunks the peer has whole and whose completion already ran.
    while (self->completedChunks > 0 && !self->streamChunks.empty()) {
        const auto& front = self->streamChunks.front();
        if (front.start + front.bytes.size() > acked) break;
        self->streamChunks.pop_front();
        --self->completedChunks;
    }
    return 0;
}

int QuicChannel::Impl::streamOpen(ngtcp2_conn*, std::int64_t id, void* user) {
    auto* self = static_cast<Impl*>(user);
    // Server-initiated streams have the low bit set; ours never come here.
    self->events.emplace_back(IncomingStream{id});
    // The shutting waits for deliver, outside the library's callback.
    self->streamsToShut.push_back(id);
    return 0;
}

int QuicChannel::Impl::recvDatagram(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size,
                                    void* user) {
    auto* self = static_cast<Impl*>(user);
    // Empty and overlong datagrams are dropped quietly; returning 0 keeps the connection going.
    if (size == 0 || size > self->parameters.maxReceivedDatagram) return 0;
    self->events.emplace_back(Datagram{Bytes(data, data + size)});
    return 0;
}

// Called by GnuTLS during the handshake. The session pointer holds the connection reference, which
// leads back to the Impl.
int QuicChannel::Impl::verify(gnutls_session_t session) {
    auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
    auto* self = static_cast<Impl*>(ref->user_data);
    // Kept even for a refusal, since its reason goes into the error the owner gets.
    self->decision = GnuTLSTrust::evaluate(self->parameters.trust, session);
    // A non-zero result fails the handshake. That surfaces as a read error in onReadable, which
    // ends the connection with serverCertificateUntrusted.
    return self->decision->trusted ? 0 : GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR;
}

// ---------------------------------------------------------------- lifecycle

void QuicChannel::Impl::start() {
    boost::system::error_code ec;
    // A literal address needs no resolver, so in that case the socket and the connection are set
    // up before start returns.
    const auto address = asio::ip::make_address(parameters.host, ec);
    if (!ec) {
        connectTo(udp::endpoint(address, parameters.port));
        return;
    }
    resolver.async_resolve(parameters.host, std::to_string(parameters.port),
                           [self = shared_from_this()](const boost::system::error_code& error,
                                                       const udp::resolver::results_type& results) {
                               // The channel may have been closed while the name was being looked
                               // up.
                               if (self->closed) return;
                               if (error || results.empty()) {
                                   self->end(quicError(NetCode::cannotFindHost, "cannot resolve the host"), std::nullopt,
                                             false);
                                   return;
                               }
                               // The first result is used; the others are not tried.
                               self->connectTo(results.begin()->endpoint());
                           });
}

void QuicChannel::Impl::connectTo(const udp::endpoint& remote) {
    boost::system::error_code ec;
    socket.open(remote.protocol(), ec);
    // Connecting makes the kernel pick the local address, which the library's path needs, and drop
    // datagrams from other senders. It also lets writeClose send without naming a destination.
    if (!ec) socket.connect(remote, ec);
    // onReadable receives until nothing is left, which on a blocking socket would stall the queue.
    if (!ec) socket.non_blocking(true, ec);
    if (!ec) {
        UdpReceiveBatch::enableCoalescing(socket.native_handle());
        // Room for the node's bursts while the queue is busy: the library
        // sends no probe for packets that carry only datagrams, so when the
        // last acknowledgements of such a flight are dropped here, that
        // direction waits for the send stall check.
        UdpReceiveBatch::reserveRoom(socket.native_handle(), 4 * 1024 * 1024);
    }
    if (ec) {
        end(quicError(NetCode::cannotConnectToHost, "cannot open the UDP socket: " + ec.message()), std::nullopt, false);
        return;
    }
    const auto local = socket.local_endpoint(ec);
    std::memcpy(&localAddress, local.data(), local.size());
    localLength = static_cast<socklen_t>(local.size());
    std::memcpy(&remoteAddress, remote.data(), remote.size());
    remoteLength = static_cast<socklen_t>(remote.size());
    setUpConnection();
    // setUpConnection reports failure through end, which has then closed the socket the next steps
    // would use.
    if (closed) return;
    readLoop();
    // Writes the first handshake packet; without it the peer would have nothing to answer.
    flush();
}

void QuicChannel::Impl::setUpConnection() {
    // Zeroed, so callbacks that are not set stay null. The ngtcp2_crypto functions do the TLS and
    // packet protection work, and the Impl functions supply random bytes and connection ids and
    // record events.
    ngtcp2_callbacks callbacks{};
    callbacks.client_initial = ngtcp2_crypto_client_initial_cb;
    callbacks.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    callbacks.encrypt = ngtcp2_crypto_encrypt_cb;
    callbacks.decrypt = ngtcp2_crypto_decrypt_cb;
    callbacks.hp_mask = ngtcp2_crypto_hp_mask_cb;
    callbacks.recv_retry = ngtcp2_crypto_recv_retry_cb;
    callbacks.update_key = ngtcp2_crypto_update_key_cb;
    callbacks.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    callbacks.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    callbacks.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    callbacks.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    callbacks.rand = &Impl::rand;
    callbacks.get_new_connection_id = &Impl::newConnectionID;
    callbacks.handshake_completed = &Impl::handshakeCompleted;
    callbacks.recv_stream_data = &Impl::recvStreamData;
    callbacks.acked_stream_data_offset = &Impl::ackedStreamData;
    callbacks.stream_open = &Impl::streamOpen;
    callbacks.stream_close = &Impl::streamClose;
    callbacks.recv_datagram = &Impl::recvDatagram;

    ngtcp2_cid dcid, scid;
    // The client makes up the server's first connection id, and the server replaces it with its
    // own. QUIC asks for at least 8 unpredictable bytes here; this gives 10.
    dcid.datalen = NGTCP2_MIN_INITIAL_DCIDLEN + 2;
    randomBytes(dcid.data, dcid.datalen);
    scid.datalen = 16;
    randomBytes(scid.data, scid.datalen);

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = timestamp();
    settings.max_tx_udp_payload_size = parameters.maxUdpPayloadSize;

    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_data = parameters.initialMaxData;
    params.initial_max_stream_data_bidi_local = parameters.initialMaxStreamDataBidi;
    // "Local" above is the window of streams we open, such as the control stream; "remote" is that
    // of streams the peer opens.
    params.initial_max_stream_data_bidi_remote = parameters.initialMaxStreamDataBidi;
    params.initial_max_streams_bidi = parameters.initialMaxStreamsBidi;
    // The peer may open no one-way streams.
    params.initial_max_streams_uni = 0;
    // Seconds become nanoseconds: 30 turns into 30,000,000,000.
    params.max_idle_timeout = static_cast<ngtcp2_duration>(parameters.idleTimeoutSeconds * NGTCP2_SECONDS);
    // Tells the peer how large a datagram frame may be; a value of 0 would say that datagrams are
    // not supported.
    params.max_datagram_frame_size = parameters.maxDatagramFrameSize;

    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress), localLength},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddress), remoteLength},
                     nullptr};
    // The last argument comes back as `user` in the callbacks, which cast it to Impl.
    int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &callbacks, &settings, &params,
                                    nullptr, this);
    if (rv != 0) {
        // Keeps release from deleting a connection that was not made.
        conn = nullptr;
        end(fromLibraryError(rv, "cannot create the connection"), std::nullopt, false);
        return;
    }

    // The chain stops at the first failure, and what was allocated up to then is freed by release,
    // by way of end. QUIC does not use TLS's end-of-early-data message, hence the flag that leaves
    // it out.
    const bool tlsReady =
        gnutls_certificate_allocate_credentials(&credentials) == 0 &&
        gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_ENABLE_EARLY_DATA | GNUTLS_NO_END_OF_EARLY_DATA) == 0 &&
        ngtcp2_crypto_gnutls_configure_client_session(session) == 0 &&
        gnutls_priority_set_direct(session, tlsPriority, nullptr) == 0 &&
        gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, credentials) == 0;
    if (!tlsReady) {
        end(quicError(NetCode::secureConnectionFailed, "cannot set up TLS"), std::nullopt, false);
        return;
    }
    // Must be in place before the handshake starts, since verify and the TLS helper both read it.
    gnutls_session_set_ptr(session, &connRef);
    gnutls_session_set_verify_function(session, &Impl::verify);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(parameters.alpn.data()),
                        static_cast<unsigned>(parameters.alpn.size())};
    // Mandatory: the handshake fails unless the server agrees to this protocol.
    gnutls_alpn_set_protocols(session, &alpn, 1, GNUTLS_ALPN_MANDATORY);
    // The TLS server name extension carries DNS names, so a literal address is left out.
    if (!parameters.serverName.empty() && !isAddress(parameters.serverName)) {
        gnutls_server_name_set(session, GNUTLS_NAME_DNS, parameters.serverName.data(), parameters.serverName.size());
    }
    // From here on the connection uses the session, so the session has to outlive it; release
    // frees them in that order.
    ngtcp2_conn_set_tls_native_handle(conn, session);
}

void QuicChannel::Impl::release() {
    // The connection goes before the TLS session it uses, and the session before its credentials.
    // The pointers are cleared so that a second call, from the destructor, finds nothing to free.
    if (conn) ngtcp2_conn_del(conn);
    conn = nullptr;
    if (session) gnutls_deinit(session);
    session = nullptr;
    if (credentials) gnutls_certificate_free_credentials(credentials);
    credentials = nullptr;
}

// Takes every unfinished send out of the queues and reports it cancelled. Completions are
// collected first and run later from the queue, so the owner's code does not run in the middle of
// end.
void QuicChannel::Impl::cancelPending() {
    std::vector<SendCompletion> completions;
    // Completions before this index have already been moved out. With 3 chunks and completedChunks
    // at 2, only the last one is looked at here.
    for (std::size_t i = completedChunks; i < streamChunks.size(); ++i) {
        if (streamChunks[i].completion) completions.push_back(std::move(streamChunks[i].completion));
    }
    streamChunks.clear();
    completedChunks = 0;
    // Sends packed into packets the socket never took did not go either.
    std::vector<PendingBatch> batches;
    for (auto& waiting : std::exchange(afterHanded, {})) {
        if (waiting.stream) completions.push_back(std::move(waiting.stream));
        if (waiting.batch) batches.push_back(std::move(*waiting.batch));
    }
    if (pendingBatch) batches.push_back(std::move(*pendingBatch));
    // Moving the batch out leaves the optional filled, so it is emptied by hand.
    pendingBatch.reset();
    std::erase_if(batches, [](const PendingBatch& batch) { return !batch.completion; });
    for (auto& batch : batches) {
        for (auto& result : batch.results) {
            // A refusal already recorded for a datagram is kept. The rest count as cancelled,
            // including datagrams that were packed but whose batch had not been reported.
            if (!result) result = cancelledError();
        }
    }
    if (completions.empty() && batches.empty()) return;
    // The lists travel with the posted work, so it does not need the Impl to live on.
    asio::post(queue.executor(), [completions = std::move(completions), batches = std::move(batches)] {
        for (const auto& completion : completions) completion(cancelledError());
        for (const auto& batch : batches) batch.completion(batch.results);
    });
}

void QuicChannel::Impl::writeClose(const ngtcp2_connection_close_error& error) {
    // A connection that has already sent or received a close writes no further one.
    if (!conn || ngtcp2_conn_is_in_closing_period(conn) || ngtcp2_conn_is_in_draining_period(conn)) return;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const auto n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, sendBuffer, sizeof(sendBuffer), &error,
                                                      timestamp());
    // One attempt without waiting. A lost closing packet is not repeated, as the connection ends
    // either way.
    if (n > 0) ::send(socket.native_handle(), sendBuffer, static_cast<std::size_t>(n), MSG_DONTWAIT);
}

void QuicChannel::Impl::end(const Error& error, std::optional<std::uint64_t> applicationCode, bool tellPeer) {
    if (closed) return;
    // Set before anything else, so that a nested call returns at once and handlers still queued
    // see it.
    closed = true;
    // Callers that have already written a more exact close pass false for `tellPeer`. The packet
    // has to go before the socket is closed and the connection freed below.
    if (tellPeer && socket.is_open()) {
        ngtcp2_connection_close_error close;
        ngtcp2_connection_close_error_default(&close);
        writeClose(close);
    }
    boost::system::error_code ignored;
    timer.cancel();
    resolver.cancel();
    socket.close(ignored);
    // Posted ahead of the close handler, so the owner hears of the cancelled sends first.
    cancelPending();
    release();
    // Runs from the queue, not inside the call that failed; moving it out means it is called at
    // most once.
    if (auto handler = std::move(onClosed)) {
        asio::post(queue.executor(), [handler = std::move(handler), error, applicationCode] {
            handler(error, applicationCode);
        });
    }
    onHandshakeDone = nullptr;
    onStreamData = nullptr;
    onDatagram = nullptr;
    onIncomingStream = nullptr;
}

// ---------------------------------------------------------------- I/O

void QuicChannel::Impl::readLoop() {
    // Waits for readiness and leaves the reading to onReadable, which takes many packets at a
    // time. A wait covers one wake-up, so onReadable calls this again when it is done.
    socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& error) {
        if (self->closed) return;
        if (error) {
            self->end(quicError(NetCode::networkConnectionLost, "UDP receive failed: " + error.message()), std::nullopt,
                      false);
            return;
        }
        self->onReadable();
    });
}

void QuicChannel::Impl::onReadable() {
    ngtcp2_path path{{reinterpret_cast<ngtcp2_sockaddr*>(&localAddress), localLength},
                     {reinterpret_cast<ngtcp2_sockaddr*>(&remoteAddress), remoteLength},
                     nullptr};
    // Bounded per wake-up, so sends and timers get their turn under load.
    for (int round = 0; round < 16 && !closed; ++round) {
        const int count = incoming.receive(socket.native_handle());
        if (count < 0) {
            // Refusals from ICMP are not trusted: the deadlines of the owner
            // decide whether the peer is there.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNREFUSED || errno == EINTR) break;
            end(quicError(NetCode::networkConnectionLost, std::string("UDP receive failed: ") + std::strerror(errno)),
                std::nullopt, false);
            return;
        }
        if (count == 0) break;
        // One reading of the clock serves the whole batch.
        const ngtcp2_tstamp now = timestamp();
        std::optional<int> failure;
        incoming.forEach([&](std::span<const std::uint8_t> packet, const sockaddr*, socklen_t) {
            if (failure || closed) return;
            ngtcp2_pkt_info pi{};
            const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, packet.data(), packet.size(), now);
            // A packet the library discards does not harm the connection, so reading goes on. The
            // first other error is kept, and the rest of the batch is skipped.
            if (rv != 0 && rv != NGTCP2_ERR_DISCARD_PKT && rv != NGTCP2_ERR_RETRY) failure = rv;
        });
        if (closed) return;
        if (failure == NGTCP2_ERR_DRAINING) {
            // The peer has closed. What arrived ahead of its close is handed on first, so the
            // owner gets the last data before the closing error.
            deliver();
            if (closed) return;
            ngtcp2_connection_close_error peer;
            ngtcp2_conn_get_connection_close_error(conn, &peer);
            std::optional<std::uint64_t> code;
            // A transport code appears in the error text alone; the separate number is kept for
            // codes the peer's application chose.
            if (peer.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) code = peer.error_code;
            end(quicError(NetCode::networkConnectionLost,
                          "the peer closed the connection (code " + std::to_string(peer.error_code) + ")"),
                code, false);
            return;
        }
        if (failure) {
            const bool refused = decision && !decision->trusted;
            ngtcp2_connection_close_error close;
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, *failure, nullptr, 0);
            // Sent here with the exact error, which is why end is then told not to write a close
            // of its own.
            writeClose(close);
            end(refused ? quicError(NetCode::serverCertificateUntrusted, "server certificate refused: " + decision->reason)
                        : fromLibraryError(*failure, "connection failed"),
                std::nullopt, false);
            return;
        }
        // A batch that was not full means the socket has been emptied, which saves a receive that
        // would find nothing.
        if (static_cast<std::size_t>(count) < UdpReceiveBatch::capacity) break;
    }
    // What the acknowledgements just read allow goes out before the received
    // data is handed on, which may take a while.
    flush();
    if (closed) return;
    // Handing on may queue answers, and shutting a stream needs a packet.
    const bool handing = !events.empty() || !streamsToShut.empty();
    deliver();
    if (closed) return;
    // Posted rather than run directly, so it joins a flush that the handlers' own sends may
    // already have scheduled.
    if (handing) scheduleFlush();
    readLoop();
}

void QuicChannel::Impl::deliver() {
    // Both lists are taken out before use, so nothing a handler sets off can change a list while
    // it is being walked.
    for (const auto id : std::exchange(streamsToShut, {})) {
        if (conn) ngtcp2_conn_shutdown_stream(conn, id, 0);
    }
    auto pending = std::exchange(events, {});
    for (auto& event : pending) {
        // A handler may close the channel; the remaining events are then dropped.
        if (closed) return;
        if (std::holds_alternative<HandshakeDone>(event)) {
            if (onHandshakeDone) onHandshakeDone();
        } else if (auto* data = std::get_if<StreamData>(&event)) {
            if (onStreamData) onStreamData(data->bytes, data->fin);
        } else if (auto* datagram = std::get_if<Datagram>(&event)) {
            if (onDatagram) onDatagram(datagram->bytes);
        } else if (auto* stream = std::get_if<IncomingStream>(&event)) {
            if (onIncomingStream) onIncomingStream(stream->id);
        }
    }
}

// Several sends in a row lead to one flush, which can pack them into shared packets.
void QuicChannel::Impl::scheduleFlush() {
    if (flushPosted || closed) return;
    flushPosted = true;
    asio::post(queue.executor(), [self = shared_from_this()] {
        // Cleared before flushing, so a send made by a completion during the flush can schedule
        // the next one.
        self->flushPosted = false;
        if (!self->closed) self->flush();
    });
}

// Hands the written packets to the socket; false while it cannot take them
// all (the rest wait for it to become writable).
bool QuicChannel::Impl::handOver() {
    if (outgoing.empty()) return true;
    if (outgoing.send(socket.native_handle()) == UdpSendBatch::Outcome::handed) return true;
    waitWritable();
    return false;
}

// The completions of sends whose packets the socket has taken, in order.
void QuicChannel::Impl::runHanded() {
    if (afterHanded.empty()) return;
    // The list is swapped out first because a completion may send again or close the channel.
    for (auto& waiting : std::exchange(afterHanded, {})) {
        // No error means that the socket took the packets, not that the peer received them.
        if (waiting.stream) waiting.stream(std::nullopt);
        if (waiting.batch) waiting.batch->completion(waiting.batch->results);
    }
}

void QuicChannel::Impl::finishBatchIfPacked() {
    if (!pendingBatch || pendingBatch->next < pendingBatch->datagrams.size()) return;
    // The results wait with the packets until the socket has taken them, while the slot is free
    // for the next batch at once.
    if (pendingBatch->completion) afterHanded.push_back({nullptr, std::move(pendingBatch)});
    pendingBatch.reset();
}

void QuicChannel::Impl::waitWritable() {
    if (waitingWritable) return;
    waitingWritable = true;
    socket.async_wait(udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& error) {
        // Cleared before flushing, since flush may find the socket full again and need a new wait.
        self->waitingWritable = false;
        if (self->closed || error) return;
        self->flush();
    });
}

void QuicChannel::Impl::flush() {
    if (closed || !conn) return;
    // Packets left from an earlier pass go first. If they still do not fit, the wait for a
    // writable socket calls flush again.
    if (!handOver()) return;
    // Those packets are now with the socket, so the completions held back for them are due.
    runHanded();
    // A completion may have closed the channel, which frees the connection used below.
    if (closed) return;
    const ngtcp2_tstamp now = timestamp();
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    // Holds for this pass alone. Without it the loop would keep retrying a stream that cannot
    // move.
    bool streamBlocked = false;
    bool blocked = false;
    for (;;) {
        // Makes room by sending the full batch; if the socket refuses, packing stops here.
        if (outgoing.full() && !handOver()) {
            blocked = true;
            break;
        }
        const auto room = outgoing.room();
        ngtcp2_pkt_info pi{};
        ngtcp2_ssize written = 0;
        // Waiting datagrams come first, then stream data, then whatever the library itself has to
        // send. Datagrams queued before the handshake is done stay where they are.
        if (pendingBatch && handshakeDone) {
            // Datagrams share a packet where they fit: all but the last of
            // the batch ask for more room in the packet being written.
            auto& batch = *pendingBatch;
            const auto& datagram = batch.datagrams[batch.next];
            ngtcp2_vec vecs[2];
            std::size_t count = 0;
            if (!datagram.head.empty()) vecs[count++] = {const_cast<std::uint8_t*>(datagram.head.data()), datagram.head.size()};
            if (!datagram.body.empty()) vecs[count++] = {const_cast<std::uint8_t*>(datagram.body.data()), datagram.body.size()};
            // Say three datagrams fit in one packet: the first two ask for more room and come back
            // with WRITE_MORE, and the third, written without the flag, completes the packet.
            const bool more = batch.next + 1 < batch.datagrams.size();
            int accepted = 0;
            written = ngtcp2_conn_writev_datagram(conn, &ps.path, &pi, room.data(), room.size(), &accepted,
                                                  more ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : NGTCP2_WRITE_DATAGRAM_FLAG_NONE,
                                                  0, vecs, count, now);
            if (written == NGTCP2_ERR_INVALID_STATE || written == NGTCP2_ERR_INVALID_ARGUMENT) {
                // The peer takes no datagrams, or none this long.
                batch.results[batch.next] =
                    quicError(NetCode::dataLengthExceedsMaximum, "the peer refuses this datagram");
                // The refusal belongs to this datagram alone; the loop goes on with the next.
                ++batch.next;
                finishBatchIfPacked();
                continue;
            }
            // Not accepted means the packet was completed without this datagram, so `next` stays
            // and it is tried again in the following packet.
            if (accepted != 0) {
                ++batch.next;
                // May empty pendingBatch, so `batch` and `datagram` must not be used after this.
                finishBatchIfPacked();
            }
            // WRITE_MORE is a negative value and has to be caught before the error check below.
            // The open packet is completed by a later write in this loop.
            if (written == NGTCP2_ERR_WRITE_MORE) continue;  // the packet has room left
        } else if (controlStream >= 0 && streamWritten < streamQueued && !streamBlocked) {
            // Gather what is left of the queued chunks, from the first unsent byte.
            ngtcp2_vec vecs[8];
            std::size_t count = 0;
            for (std::size_t i = 0; i < streamChunks.size() && count < 8; ++i) {
                const auto& chunk = streamChunks[i];
                const std::uint64_t end = chunk.start + chunk.bytes.size();
                if (end <= streamWritten) continue;
                // A chunk may be partly packed: with a start of 100, 50 bytes and streamWritten at
                // 120, the first 20 are skipped and 30 are offered.
                const std::size_t skip = static_cast<std::size_t>(streamWritten > chunk.start ? streamWritten - chunk.start : 0);
                vecs[count++] = {const_cast<std::uint8_t*>(chunk.bytes.data()) + skip, chunk.bytes.size() - skip};
            }
            // Stays -1 when the packet carries no stream data, so zero bytes taken and none tried
            // both leave the offsets alone.
            ngtcp2_ssize consumed = -1;
            written = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, room.data(), room.size(), &consumed,
                                                NGTCP2_WRITE_STREAM_FLAG_NONE, controlStream, vecs, count, now);
            if (written == NGTCP2_ERR_STREAM_DATA_BLOCKED || written == NGTCP2_ERR_STREAM_SHUT_WR ||
                written == NGTCP2_ERR_STREAM_NOT_FOUND) {
                // Flow control or a shut stream holds the data back. The loop goes on without the
                // stream, so acknowledgements and other frames still get out.
                streamBlocked = true;
                continue;
            }
            if (consumed > 0) {
                streamWritten += static_cast<std::uint64_t>(consumed);
                for (std::size_t i = completedChunks; i < streamChunks.size(); ++i) {
                    auto& chunk = streamChunks[i];
                    // With streamWritten at 120, a chunk ending at 100 is done, while one ending
                    // at 150 stops the walk.
                    if (chunk.start + chunk.bytes.size() > streamWritten) break;
                    // Not run yet: the packet still has to reach the socket.
                    if (chunk.completion) afterHanded.push_back({std::move(chunk.completion), std::nullopt});
                    ++completedChunks;
                }
            }
        } else {
            // Sends what the library has of its own, such as handshake data, acknowledgements and
            // retransmissions.
            written = ngtcp2_conn_write_pkt(conn, &ps.path, &pi, room.data(), room.size(), now);
        }
        if (written < 0) {
            ngtcp2_connection_close_error close;
            ngtcp2_connection_close_error_set_transport_error_liberr(&close, static_cast<int>(written), nullptr, 0);
            writeClose(close);
            end(fromLibraryError(static_cast<int>(written), "cannot write"), std::nullopt, false);
            return;
        }
        // Nothing to send, or congestion control holds it back. Data not yet packed stays queued
        // for a later flush, after a read or a timer.
        if (written == 0) break;
        outgoing.commit(static_cast<std::size_t>(written));
    }
    if (!blocked) blocked = !handOver();
    // Called once after the burst, so the library can pace the next one.
    ngtcp2_conn_update_pkt_tx_time(conn, now);
    // Writing packets changes the library's next deadline, so the timer is looked at after the
    // writes.
    armTimer();
    // Last, because a completion may close the channel. While packets are still waiting, the
    // completions stay for the flush that follows a writable socket.
    if (!blocked) runHanded();
}

// How much sooner an expiry must be before the wait is moved. With a wait ending at 10 ms, an
// expiry at 9.5 ms leaves it alone and one at 8.5 ms moves it, so a deadline is overrun by at most
// this much on purpose.
constexpr ngtcp2_duration timerSlack = NGTCP2_MILLISECONDS;

void QuicChannel::Impl::armTimer() {
    if (!conn || closed) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn);
    if (expiry == UINT64_MAX) {
        // The library has no deadline now, so a wait still pending is dropped and its number made
        // stale.
        if (armedExpiry != UINT64_MAX) {
            armedExpiry = UINT64_MAX;
            ++timerGeneration;
            timer.cancel();
        }
        return;
    }
    // Moving a timer is a system call, and every packet moves the expiry a
    // little later. A wait that ends early costs one pass through the expiry
    // handler, which acts only on what is due, so only a sooner expiry moves
    // the pending wait.
    if (armedExpiry != UINT64_MAX && expiry + timerSlack >= armedExpiry) return;
    armedExpiry = expiry;
    const std::uint64_t generation = ++timerGeneration;
    const ngtcp2_tstamp now = timestamp();
    // A deadline already passed gives a wait of zero, which still goes through the queue instead
    // of running inside flush.
    timer.expires_after(std::chrono::nanoseconds(expiry > now ? expiry - now : 0));
    timer.async_wait([self = shared_from_this(), generation](const boost::system::error_code& error) {
        if (generation != self->timerGeneration) return;  // a sooner wait replaced this one
        // The wait is over; cleared so that the flush below arms a new one.
        self->armedExpiry = UINT64_MAX;
        if (error || self->closed || !self->conn) return;
        const int rv = ngtcp2_conn_handle_expiry(self->conn, timestamp());
        // The idle time has run out, and the connection ends without a closing packet.
        if (rv == NGTCP2_ERR_IDLE_CLOSE) {
            self->end(quicError(NetCode::timedOut, "idle time-out"), std::nullopt, false);
            return;
        }
        if (rv != 0) {
            self->end(fromLibraryError(rv, "timer"), std::nullopt, false);
            return;
        }
        // Sends what the expiry made due, such as a probe, and arms the timer for the next
        // deadline.
        self->flush();
    });
}

// ---------------------------------------------------------------- the channel

std::shared_ptr<QuicChannel> QuicChannel::create(const SerialQueue& queue) {
    return std::shared_ptr<QuicChannel>(new QuicChannel(std::make_shared<Impl>(queue)));
}

QuicChannel::QuicChannel(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

QuicChannel::~QuicChannel() {
    // The last reference may go on any thread, while the socket's and the
    // timer's handlers run on the queue: the close runs there, and the
    // connection is freed there, after the last of those handlers.
    if (impl_->queue.isCurrent()) {
        impl_->closeByOwner();
        return;
    }
    impl_->queue.post([impl = std::move(impl_)] { impl->closeByOwner(); });
}

void QuicChannel::start(Parameters parameters) {
    // Works on the Impl directly instead of posting, as do openControlStream and the sends, so
    // call them on the channel's queue.
    Impl& impl = *impl_;
    // A second start, or one after close, does nothing.
    if (impl.started || impl.closed) return;
    impl.started = true;
    impl.parameters = std::move(parameters);
    // Copies: handlers set on the channel after this point have no effect.
    impl.onHandshakeDone = onHandshakeDone;
    impl.onStreamData = onStreamData;
    impl.onDatagram = onDatagram;
    impl.onIncomingStream = onIncomingStream;
    impl.onClosed = onClosed;
    impl.start();
}

bool QuicChannel::openControlStream() {
    Impl& impl = *impl_;
    if (impl.closed || !impl.conn || !impl.handshakeDone) return false;
    // Calling again is harmless and keeps the stream already open.
    if (impl.controlStream >= 0) return true;
    std::int64_t id = -1;
    // Fails when, for example, the peer allows no further streams; the id stays -1, so the call
    // can be repeated later.
    if (ngtcp2_conn_open_bidi_stream(impl.conn, &id, nullptr) != 0) return false;
    impl.controlStream = id;
    return true;
}

bool QuicChannel::datagramsAvailable() const {
    const Impl& impl = *impl_;
    if (impl.closed || !impl.conn || !impl.handshakeDone) return false;
    const ngtcp2_transport_params* remote = ngtcp2_conn_get_remote_transport_params(impl.conn);
    // A peer that announces 0, the default, accepts no datagrams.
    return remote && remote->max_datagram_frame_size > 0;
}

void QuicChannel::streamSend(Bytes bytes, SendCompletion completion) {
    Impl& impl = *impl_;
    if (impl.closed || impl.controlStream < 0) {
        if (completion) {
            // The refusal is posted, so the completion does not run inside the caller's own call.
            asio::post(impl.queue.executor(), [completion = std::move(completion), closed = impl.closed] {
                completion(closed ? cancelledError() : quicError(NetCode::resourceUnavailable, "no control stream"));
            });
        }
        return;
    }
    // The new chunk begins where the queue ended; flush and the acknowledgements find their place
    // by these offsets.
    const std::uint64_t start = impl.streamQueued;
    impl.streamQueued += bytes.size();
    impl.streamChunks.push_back({std::move(bytes), start, std::move(completion)});
    impl.scheduleFlush();
}

void QuicChannel::datagramSend(Bytes datagram, SendCompletion completion) {
    Impl& impl = *impl_;
    if (impl.closed || impl.pendingBatch) {
        if (completion) {
            asio::post(impl.queue.executor(), [completion = std::move(completion), closed = impl.closed] {
                completion(closed ? cancelledError()
                                  : quicError(NetCode::resourceUnavailable, "a datagram is already waiting"));
            });
        }
        return;
    }
    Impl::PendingBatch batch;
    batch.owned = std::move(datagram);
    // Built from `owned`, which therefore has to be filled first.
    batch.datagrams.push_back({{}, batch.owned});
    batch.results.resize(1);
    if (completion) {
        // Adapts the one-datagram completion to the batch form, where the single result sits at
        // index 0.
        batch.completion = [completion = std::move(completion)](std::span<const std::optional<Error>> results) {
            completion(results[0]);
        };
    }
    impl.pendingBatch = std::move(batch);
    impl.scheduleFlush();
}

void QuicChannel::datagramSendBatch(std::vector<DatagramPieces> datagrams, BatchCompletion completion) {
    Impl& impl = *impl_;
    if (impl.closed || impl.pendingBatch || datagrams.empty()) {
        if (completion) {
            // An empty batch also lands here: its completion gets an empty list of results and no
            // error.
            std::vector<std::optional<Error>> results(
                datagrams.size(), impl.closed ? cancelledError()
                                              : quicError(NetCode::resourceUnavailable, "a datagram is already waiting"));
            asio::post(impl.queue.executor(), [completion = std::move(completion), results = std::move(results)] {
                completion(results);
            });
        }
        return;
    }
    Impl::PendingBatch batch;
    // Sized before the move below, which leaves `datagrams` without its contents.
    batch.results.resize(datagrams.size());
    batch.datagrams = std::move(datagrams);
    batch.completion = std::move(completion);
    impl.pendingBatch = std::move(batch);
    impl.scheduleFlush();
}

void QuicChannel::close() {
    if (impl_->queue.isCurrent()) {
        impl_->closeByOwner();
        return;
    }
    // The posted work holds the Impl, so it stays valid even if the channel goes before the queue
    // gets to it. Closing twice is harmless, as the second call finds it closed.
    impl_->queue.post([impl = impl_] { impl->closeByOwner(); });
}

// Empty until the handshake has reached the server's certificate.
std::optional<TrustDecision> QuicChannel::trustDecision() const { return impl_->decision; }

std::optional<std::string> QuicChannel::remoteAddress() const {
    boost::system::error_code ec;
    // Fails while the socket is not connected, so there is no address before the connect or after
    // the close.
    const auto peer = impl_->socket.remote_endpoint(ec);
    if (ec) return std::nullopt;
    return peer.address().to_string();
}

std::string QuicChannel::describe() const {
    const Impl& impl = *impl_;
    std::string line = "quic " + impl.parameters.host + ":" + std::to_string(impl.parameters.port) + " alpn " +
                       impl.parameters.alpn;
    // Tested before the connection, which end has freed; a closed channel would otherwise read as
    // "starting".
    if (impl.closed) return line + " closed";
    if (!impl.conn) return line + " starting";
    return line + (impl.handshakeDone ? " established" : " handshaking");
}

}  // namespace qm
