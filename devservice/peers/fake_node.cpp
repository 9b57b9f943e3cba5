/*
 * Runs a scripted TLS server on a thread of its own: it answers a client's upgrade request and
 * then speaks frames, each a four-byte length and a payload. An accepted connection gets a copy of
 * the current script and goes through handshake, request header and scripted answer to frames that
 * are answered, echoed, recorded or passed to a TUN device. Test threads reach a session by
 * posting work to its strand, or through a mutex and condition variable around the shared results.
 * Packets read from the device go to the session that last sent one. Shutdown needs the loop
 * running until the sockets are closed, and joins the thread last.
 */
#include "devservice/peers/fake_node.hpp"

#include <openssl/ssl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <span>
#include <stdexcept>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

#include "platform/netconfig/packet_batch.hpp"
#include "platform/netconfig/packet_flow.hpp"
#include "shared/controlplane/node_site.hpp"

namespace qm::test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Stream = ssl::stream<tcp::socket>;

// Room for each read of the client's stream.
constexpr std::size_t readSize = 262144;
// Bound for the bytes buffered while the end of the request header is still missing; beyond it the
// connection is reset.
constexpr std::size_t maxRequest = 65536;
// Longest payload a client frame may announce; a larger length resets the connection.
constexpr std::size_t maxFrame = 32768;
constexpr std::size_t frameHeaderSize = 4;

// A view without a copy: valid while the bytes live and are not resized.
std::string_view asText(const Bytes& bytes) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The length goes out most significant byte first: a payload of 300 bytes (0x012C) gets the header
// 00 00 01 2C. Appending lets several frames share one buffer, and so one write.
void appendFrame(Bytes& out, const std::uint8_t* data, std::size_t size) {
    out.push_back(static_cast<std::uint8_t>(size >> 24));
    out.push_back(static_cast<std::uint8_t>(size >> 16));
    out.push_back(static_cast<std::uint8_t>(size >> 8));
    out.push_back(static_cast<std::uint8_t>(size));
    out.insert(out.end(), data, data + size);
}

// The session of a connection, kept in the connection's own ex-data slot
// (Asio's ssl::stream uses the app-data slot for itself).
int sessionIndex() {
    // The index is requested once per process, at first use, and every session shares it.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

// Throws, so a wait that runs out fails the test with the name of what was missing.
[[noreturn]] void timedOut(const char* what) { throw std::runtime_error(std::string("fake node: timed out waiting for ") + what); }

// A batch of device packets, framed as they were read, is one write to the client.
constexpr std::size_t tunBatchPackets = 256;
// A threshold, not a cap: it is checked before a packet is read, so a batch may pass it by almost
// one packet. That is why buffers are reserved with tunPacketLimit on top.
constexpr std::size_t tunBatchBytes = 262144;
constexpr std::size_t tunPacketLimit = 65535;

// A plain TUN device (no offloads) as a packet flow: a read waits until the
// device is readable and drains it into the batch, a write is one write()
// per packet. For devices handed over as a bare descriptor.
class DescriptorPacketFlow final : public PacketFlow, public std::enable_shared_from_this<DescriptorPacketFlow> {
public:
    // The stream descriptor takes ownership of `descriptor`, which is closed by close() or with
    // this object.
    DescriptorPacketFlow(const asio::any_io_executor& executor, int descriptor) : device_(executor, descriptor) {}

    // Goes through readBatch with an empty batch. drain() adds no packet of zero bytes, so
    // packet[0] exists.
    void readPackets(ReadHandler handler) override {
        readBatch({}, [handler = std::move(handler)](PacketBatch batch) {
            std::vector<int> protocols;
            batch.forEach([&](std::span<const std::uint8_t> packet) {
                // The upper four bits of the first byte are the IP version: 0x60 gives 6, 0x45
                // gives 4. Whatever is not 6 counts as IPv4.
                protocols.push_back((packet[0] >> 4) == 6 ? packetProtocolIPv6 : packetProtocolIPv4);
            });
            handler(batch.toPackets(), std::move(protocols));
        });
    }
    bool writePackets(const std::vector<Bytes>& packets, const std::vector<int>& /*protocols*/) override {
        const std::vector<std::span<const std::uint8_t>> views(packets.begin(), packets.end());
        return writeBatch(views);
    }
    // Calls `handler` once, with at least one packet. If the wait fails or the device was closed
    // meanwhile, the handler is dropped without a call. The wait holds a shared pointer, so the
    // flow must be owned by one and outlives the wait.
    void readBatch(PacketBatch room, BatchReadHandler handler) override {
        device_.async_wait(asio::posix::stream_descriptor::wait_read,
                           [self = shared_from_this(), room = std::move(room),
                            handler = std::move(handler)](const boost::system::error_code& ec) mutable {
                               if (ec || !self->device_.is_open()) return;
                               room.clear();
                               self->drain(room);
                               // Reported readable, but nothing was read: wait again with the same
                               // room, so that the handler does not see an empty batch.
                               if (room.empty()) {
                                   self->readBatch(std::move(room), std::move(handler));
                                   return;
                               }
                               handler(std::move(room));
                           });
    }
    // A packet the device refuses or takes in part is not tried again; the rest of the batch is
    // still written, and the result is false.
    bool writeBatch(PacketViews packets) override {
        if (!device_.is_open()) return false;
        bool all = true;
        for (const auto packet : packets) {
            ssize_t written;
            // An interrupted call wrote nothing, so the same packet is written again.
            do {
                written = ::write(device_.native_handle(), packet.data(), packet.size());
            } while (written < 0 && errno == EINTR);
            if (written != static_cast<ssize_t>(packet.size())) all = false;
        }
        return all;
    }
    // Closing cancels a pending wait, whose handler then sees the error and returns.
    void close() {
        boost::system::error_code ignored;
        device_.close(ignored);
    }

private:
    // One read() on a TUN device gives one packet, so the loop runs until the batch is full or a
    // read finds nothing. It relies on that last read not blocking, or the node's only thread
    // would hang here.
    void drain(PacketBatch& batch) {
        while (batch.count() < tunBatchPackets && batch.payloadBytes() < tunBatchBytes) {
            const auto size = ::read(device_.native_handle(), scratch_.get(), tunPacketLimit);
            if (size < 0 && errno == EINTR) continue;
            if (size <= 0) break;
            batch.add(std::span<const std::uint8_t>(scratch_.get(), static_cast<std::size_t>(size)));
        }
    }

    asio::posix::stream_descriptor device_;
    // A packet's size is known only after the read, so it lands here first and is then added to
    // the batch.
    std::unique_ptr<std::uint8_t[]> scratch_ = std::make_unique<std::uint8_t[]>(tunPacketLimit);
};

}  // namespace

// The node's side of a TUN device, through its packet flow. The node runs
// all its handlers on one thread, so the relay and the sessions never run at
// once. Device packets are read in batches laid out as the stream's frames,
// so a batch goes to the client as it is; three buffers take turns (one
// being read, one waiting for the session's write, one being written), so
// forwarding allocates nothing and frames no packet a second time.
struct TunRelay : std::enable_shared_from_this<TunRelay> {
    TunRelay(asio::io_context& io, std::shared_ptr<PacketFlow> flow, std::function<void()> closeFlow)
        : io(io), flow(std::move(flow)), closeFlow(std::move(closeFlow)) {
        // Covers a batch one byte short of tunBatchBytes that takes one more packet of the largest
        // size: 262143 + 65535 bytes.
        room.reserve(tunBatchPackets, tunBatchBytes + tunPacketLimit);
    }

    asio::io_context& io;
    std::shared_ptr<PacketFlow> flow;
    // Null when the flow came from the options' factory; stop() then leaves the flow open.
    std::function<void()> closeFlow;
    // The session that last sent a packet: the device's packets go there.
    std::weak_ptr<FakeNodeSession::Impl> carrier;
    // True while a device read is under way. There is one `room` to read into, so reads must not
    // overlap.
    bool waiting = false;
    // Final: once set, packets are dropped in both directions and no new read is started.
    bool stopped = false;
    // The buffer of the next read.
    PacketBatch room;

    // The client's packets of one read of its stream, written to the device together.
    void fromClient(const std::shared_ptr<FakeNodeSession::Impl>& session,
                    std::span<const std::span<const std::uint8_t>> packets);
    // Reads the device's packets unless the carrier still has a batch
    // waiting; the carrier calls it again after each write.
    void read();
    void readDone(PacketBatch batch);
    // A written batch's buffer, for the next read.
    void recycle(PacketBatch& written);
    void stop();
};

// The welcome frame leaves in the same write as the 101 answer, so a client may find frame bytes
// in the very read that ends the HTTP header.
FakeNodeScript FakeNodeScript::welcoming() {
    FakeNodeScript script;
    script.answer = FakeNode::answer(101);
    script.afterAnswer = {FakeNode::frame(FakeNode::welcomeText())};
    return script;
}

// Without an answer the session takes the request and sends no upgrade reply; the test sends its
// own through write().
FakeNodeScript FakeNodeScript::manual() {
    FakeNodeScript script;
    script.answer.reset();
    return script;
}

// ---------------------------------------------------------------------------
// Session

struct FakeNodeSession::Impl : std::enable_shared_from_this<FakeNodeSession::Impl> {
    Impl(Strand strand, tcp::socket socket, ssl::context& context, FakeNodeScript script)
        : strand(strand), stream(std::make_unique<Stream>(std::move(socket), context)), script(std::move(script)) {
        // Read from `this->script`, as the parameter of the same name has been moved from. These
        // copies are the switches a test can flip later; the script itself stays as it was.
        answerPings = this->script.answerPings;
        echoPackets = this->script.echoPackets;
    }

    Strand strand;
    // A test may hold the session longer than the node lives. Being a pointer, the stream can be
    // destroyed by shutdown() while the io_context it refers to still exists.
    std::unique_ptr<Stream> stream;
    FakeNodeScript script;

    // Shared with the test thread.
    mutable std::mutex mutex;
    // Notified when the request text is there, when frames were taken and when the connection
    // ended. `sni` and `protocols` are set without a notification, but before the request text.
    std::condition_variable changed;
    std::optional<std::string> requestText;
    std::optional<std::string> sni;
    std::vector<std::string> protocols;
    // Filled only when script.recordFrames is set, and emptied from the front by nextFrame().
    std::deque<Bytes> frames;
    // Counts frames whether or not they are recorded, JSON messages and empty frames included.
    std::uint64_t frameCount = 0;
    // Set by a failed handshake, by a read or write error, and also when the node itself closes or
    // resets the connection.
    bool clientClosed = false;
    bool answerPings = true;
    bool echoPackets = true;

    // Set when the node forwards through a TUN device.
    std::shared_ptr<TunRelay> tun;

    // Strand only. The client's stream is read straight into `input`; the
    // bytes not taken yet are [inputOffset, inputEnd).
    Bytes input = Bytes(readSize);
    std::size_t inputOffset = 0;
    std::size_t inputEnd = 0;
    // The client's packets of the read being taken, for the device.
    std::vector<std::span<const std::uint8_t>> toDevice;
    // Before it is set, the input is HTTP header text; afterwards it is frames.
    bool requestDone = false;
    // Ends the session once the queued writes are out (a probe's answer).
    bool closeAfterWrites = false;
    // True while a read is pending. The stream allows one at a time, and `input` must not move
    // under it.
    bool reading = false;
    // Holds back the next read. The one under way still completes, and its bytes are handled.
    bool paused = false;
    // Set when the node ends the session. Later writes are dropped, with their promises fulfilled.
    bool closed = false;
    // `written` is null for the session's own replies. Where a test waits on it, it is fulfilled
    // when the write is done, failed or was dropped, so it says nothing about success.
    struct Write {
        Bytes bytes;
        std::shared_ptr<std::promise<void>> written;
    };
    std::deque<Write> writes;
    // An SSL stream takes one async_write at a time. While this is set, writingNow and tunWriting
    // belong to that write and must not change.
    bool writing = false;
    Bytes writingNow;
    // Device packets (TUN mode): the batch waiting for the next write and
    // the one being written, both laid out as the stream's frames.
    PacketBatch tunOutput;
    PacketBatch tunWriting;
    std::vector<std::shared_ptr<std::promise<void>>> writingPromises;

    // Posted, so that the handshake begins on the strand. Each handler holds `self`, which keeps
    // the session alive while an operation is pending.
    void start() {
        auto self = shared_from_this();
        asio::post(strand, [self] {
            self->stream->async_handshake(ssl::stream_base::server,
                                          asio::bind_executor(self->strand, [self](const boost::system::error_code& ec) {
                                              self->handshaken(ec);
                                          }));
        });
    }

    void handshaken(const boost::system::error_code& ec) {
        {
            std::lock_guard lock(mutex);
            // Looked up before the error is checked, so a test can read the name after a failed
            // handshake too, if it got that far. It is null when the client sent none.
            if (const char* name = SSL_get_servername(stream->native_handle(), TLSEXT_NAMETYPE_host_name)) sni = name;
        }
        if (ec) {
            markClosed();
            return;
        }
        readMore();
    }

    void markClosed() {
        std::lock_guard lock(mutex);
        clientClosed = true;
        changed.notify_all();
    }

    // Does nothing while a read is pending, so it can be called at any point on the strand.
    // resumeReading() relies on this, as the read from before the pause may still be waiting.
    void readMore() {
        if (reading || paused || closed) return;
        reading = true;
        auto self = shared_from_this();
        // May move or reallocate `input`, so it has to come before the buffer is handed to the
        // read.
        makeReadRoom();
        stream->async_read_some(asio::buffer(input.data() + inputEnd, input.size() - inputEnd),
                                asio::bind_executor(strand, [self](const boost::system::error_code& ec, std::size_t n) {
                                    self->reading = false;
                                    // Bytes come before the error: what arrived last is still
                                    // handled.
                                    if (n > 0) self->received(n);
                                    if (ec) {
                                        self->markClosed();
                                        return;
                                    }
                                    self->readMore();
                                }));
    }

    // Room for a whole read after the bytes not taken yet: they move to the
    // front, or the buffer grows for a frame longer than the room.
    void makeReadRoom() {
        // Everything was taken: start again at the front without copying.
        if (inputOffset == inputEnd) {
            inputOffset = 0;
            inputEnd = 0;
        }
        // A quarter is 65536 bytes, more than the longest frame with its header (32768 + 4). With
        // inputEnd at 200000 of 262144, 62144 bytes are free, so the bytes not taken yet are
        // moved.
        if (input.size() - inputEnd >= readSize / 4) return;
        if (inputOffset > 0) {
            // The ranges may overlap; std::copy allows it because the destination starts before
            // the source.
            std::copy(input.begin() + static_cast<long>(inputOffset), input.begin() + static_cast<long>(inputEnd),
                      input.begin());
            inputEnd -= inputOffset;
            inputOffset = 0;
        }
        if (input.size() - inputEnd < readSize / 4) input.resize(inputEnd + readSize);
    }

    // Takes the request header first and answers it by the script, then as many whole frames as
    // the buffer holds. Replies to one read are gathered into one write, and a partial frame stays
    // in `input` for the next read.
    void received(std::size_t n) {
        inputEnd += n;
        if (!requestDone) {
            static constexpr std::string_view end = "\r\n\r\n";
            const auto stop = input.begin() + static_cast<long>(inputEnd);
            // Searches from the start of the header after every read, so an end mark split between
            // two reads is found.
            const auto found = std::search(input.begin() + static_cast<long>(inputOffset), stop, end.begin(), end.end());
            if (found == stop) {
                if (inputEnd > maxRequest) abortNow();
                return;
            }
            const auto length = static_cast<std::size_t>(found - input.begin()) + end.size();
            {
                std::lock_guard lock(mutex);
                requestText = std::string(input.begin(), input.begin() + static_cast<long>(length));
                changed.notify_all();
            }
            // Bytes behind the blank line are already frames. A client may send them without
            // waiting for the answer, and the loop below takes them in this same call.
            inputOffset = length;
            requestDone = true;
            // Only the root page matches, because of the space after the slash: "GET /x" goes on
            // to the scripted answer. Frames are not looked at after the site's answer.
            if (script.siteAnswer && asText(input).starts_with("GET / ")) {
                queueWrite(toBytes(*script.siteAnswer), nullptr);
                // In time, although the write is queued already: its completion handler runs on
                // this strand, after this call has returned.
                closeAfterWrites = true;
                return;
            }
            if (script.answer) {
                // One write for the answer and its frames, queued before any reply to frames that
                // came along with the request.
                Bytes reply = toBytes(*script.answer);
                for (const auto& extra : script.afterAnswer) reply.insert(reply.end(), extra.begin(), extra.end());
                queueWrite(std::move(reply), nullptr);
            }
        }
        Bytes replies;
        bool pings, echo;
        {
            // Copied once, so a switch flipped by the test counts from the next read on, and the
            // mutex is free during the parsing.
            std::lock_guard lock(mutex);
            pings = answerPings;
            echo = echoPackets;
        }
        std::uint64_t taken = 0;
        toDevice.clear();
        while (inputEnd - inputOffset >= 4) {
            const std::uint8_t* header = input.data() + inputOffset;
            // Most significant byte first: 00 00 05 00 is 5 * 256 = 1280. The loop condition made
            // sure that the four bytes are there.
            const std::size_t length = (std::size_t{header[0]} << 24) | (std::size_t{header[1]} << 16) |
                                       (std::size_t{header[2]} << 8) | header[3];
            // Checked before the payload is waited for. Bytes that are no frame usually end here:
            // the text "GET " reads as 0x47455420. Replies and device packets gathered from this
            // read are dropped with the connection.
            if (length > maxFrame) {
                abortNow();
                return;
            }
            // inputOffset still points at this header, so the frame is parsed again from its start
            // once more bytes are in.
            if (inputEnd - inputOffset < 4 + length) break;
            const std::uint8_t* payload = header + 4;
            inputOffset += 4 + length;
            ++taken;
            // JSON messages and IP packets share the frame format; the first byte tells them
            // apart. '{' is 0x7B, while a packet has its version, 4 or 6, in the upper four bits,
            // as in 0x45.
            if (length > 0 && payload[0] == '{') {
                if (pings) {
                    // The last argument turns parse exceptions off: malformed text gives a value
                    // that is no object, and so gets no pong.
                    auto message = nlohmann::json::parse(payload, payload + length, nullptr, false);
                    if (message.is_object() && message.value("type", "") == "ping" && message.contains("nonce") &&
                        message["nonce"].is_string()) {
                        const auto pong = FakeNode::pongText(message["nonce"].get<std::string>());
                        appendFrame(replies, reinterpret_cast<const std::uint8_t*>(pong.data()), pong.size());
                    }
                }
            } else if (tun && length > 0) {
                // With a TUN device packets go there and are not echoed, whatever echoPackets
                // says.
                toDevice.emplace_back(payload, length);
            } else if (echo && length > 0) {
                // Makes the packet look like its own answer: the source address (bytes 12 to 15)
                // and the destination (16 to 19) change places. The checksums stay right, since
                // swapping whole 16-bit words does not change their sum.
                if (script.answerEchoes && length >= 20 && (payload[0] >> 4) == 4) {
                    Bytes answer(payload, payload + length);
                    for (int i = 0; i < 4; ++i) std::swap(answer[12 + i], answer[16 + i]);
                    // The low four bits count words of four bytes: 0x45 gives 5 * 4 = 20.
                    const std::size_t header = std::size_t{answer[0] & 0x0Fu} * 4;
                    // TCP (6) and UDP (17) both begin with the source and destination port, two
                    // bytes each; a packet too short to hold them keeps its payload untouched.
                    if ((answer[9] == 6 || answer[9] == 17) && length >= header + 4) {
                        for (int i = 0; i < 2; ++i) std::swap(answer[header + i], answer[header + 2 + i]);
                    }
                    appendFrame(replies, answer.data(), answer.size());
                } else {
                    appendFrame(replies, payload, length);
                }
            }
            if (script.recordFrames) {
                std::lock_guard lock(mutex);
                frames.emplace_back(payload, payload + length);
            }
        }
        // The views point into `input`, so they are used here, before another read can move it,
        // and dropped right after.
        if (!toDevice.empty()) tun->fromClient(shared_from_this(), toDevice);
        toDevice.clear();
        // One notification for the whole read, after its frames have been recorded.
        if (taken > 0) {
            std::lock_guard lock(mutex);
            frameCount += taken;
            changed.notify_all();
        }
        if (!replies.empty()) queueWrite(std::move(replies), nullptr);
    }

    // Strand only. On a closed session the promise is fulfilled all the same, so that a test in
    // write() returns instead of timing out.
    void queueWrite(Bytes bytes, std::shared_ptr<std::promise<void>> written) {
        if (closed) {
            if (written) written->set_value();
            return;
        }
        writes.push_back(Write{std::move(bytes), std::move(written)});
        pumpWrites();
    }

    // Starts the next write if none is under way. Queued writes go ahead of the device's batch,
    // which waits until the queue is empty; the completion handler calls this again for what is
    // left.
    void pumpWrites() {
        if (writing || closed || (writes.empty() && tunOutput.empty())) return;
        writing = true;
        writingNow.clear();
        writingPromises.clear();
        // Writes queued meanwhile go out together, as a node under load would.
        if (writes.empty()) {
            // A batch of device packets goes as it was read.
            std::swap(tunWriting, tunOutput);
        } else if (writes.size() == 1) {
            writingNow = std::move(writes.front().bytes);
            if (writes.front().written) writingPromises.push_back(std::move(writes.front().written));
            writes.pop_front();
        } else {
            // With a, b, T, c in the queue, T being a test's write with a promise, a and b leave
            // together, then T alone, then c.
            while (!writes.empty()) {
                auto& next = writes.front();
                if (next.written && !writingNow.empty()) break;  // a test's write stays a write of its own
                writingNow.insert(writingNow.end(), next.bytes.begin(), next.bytes.end());
                if (next.written) writingPromises.push_back(std::move(next.written));
                writes.pop_front();
                if (!writingPromises.empty()) break;
            }
        }
        auto self = shared_from_this();
        // tunWriting is cleared after every write, so it holds something here only if it was
        // swapped in above. Both buffers are members and stay put until the write completes.
        const Bytes& bytes = tunWriting.empty() ? writingNow : tunWriting.frames();
        asio::async_write(*stream, asio::buffer(bytes),
                          asio::bind_executor(strand, [self](const boost::system::error_code& ec, std::size_t) {
                              self->writing = false;
                              // Handed back before it is cleared, so that its memory can serve the
                              // next device read.
                              if (!self->tunWriting.empty() && self->tun) self->tun->recycle(self->tunWriting);
                              self->tunWriting.clear();
                              // Fulfilled on an error too.
                              for (auto& promise : self->writingPromises) promise->set_value();
                              self->writingPromises.clear();
                              if (ec) {
                                  self->markClosed();
                                  self->failWrites();
                                  return;
                              }
                              self->pumpWrites();
                              // pumpWrites() may just have started another write; the close waits
                              // until the queue has drained.
                              if (self->closeAfterWrites && !self->writing && self->writes.empty()) {
                                  self->closeCleanly();
                                  return;
                              }
                              // A batch that was waiting may have moved into a write by now, which
                              // leaves room for the next one; read() checks that itself.
                              if (self->tun) self->tun->read();
                          }));
    }

    // Leaves the write under way alone: its promises are in writingPromises, and its own handler
    // fulfils them.
    void failWrites() {
        for (auto& write : writes) {
            if (write.written) write.written->set_value();
        }
        writes.clear();
    }

    void abortNow() {
        if (closed) return;
        closed = true;
        boost::system::error_code ignored;
        // Must come before close(): a linger time of zero makes the close send a reset and discard
        // unsent data.
        stream->lowest_layer().set_option(asio::socket_base::linger(true, 0), ignored);
        stream->lowest_layer().close(ignored);
        failWrites();
        markClosed();
    }

    // Sends the TLS close_notify and waits for the client's, for two seconds at most, before the
    // socket is closed. cancel() makes the timer's handler run as well, so closeSocket() can be
    // reached twice; it ignores errors, and the second call changes nothing.
    void closeCleanly() {
        if (closed) return;
        auto self = shared_from_this();
        auto timer = std::make_shared<asio::steady_timer>(strand, std::chrono::seconds(2));
        timer->async_wait([self, timer](const boost::system::error_code&) { self->closeSocket(); });
        closed = true;
        failWrites();
        stream->async_shutdown(asio::bind_executor(strand, [self, timer](const boost::system::error_code&) {
            timer->cancel();
            self->closeSocket();
        }));
    }

    void closeSocket() {
        boost::system::error_code ignored;
        stream->lowest_layer().close(ignored);
        markClosed();
    }

    // Runs `work` on the strand and waits for it.
    void run(std::function<void()> work) {
        // Blocks the caller, so it must not be called on the node's thread, where `work` could not
        // run meanwhile. After a time-out the work may still run later, which is why the promise
        // is shared with the posted handler.
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(strand, [work = std::move(work), done] {
            work();
            done->set_value();
        });
        if (future.wait_for(10s) != std::future_status::ready) timedOut("the node's thread");
    }

    template <class Predicate>
    void waitFor(std::unique_lock<std::mutex>& lock, std::chrono::milliseconds limit, Predicate predicate,
                 const char* what) {
        // The caller holds `lock`; it is released during the wait. The predicate is checked first,
        // so a condition already met returns at once, even with a limit of zero.
        if (!changed.wait_for(lock, limit, predicate)) timedOut(what);
    }
};

// The session that sends becomes the carrier: after a reconnect, the new session's first packet
// draws the device's traffic to it.
void TunRelay::fromClient(const std::shared_ptr<FakeNodeSession::Impl>& session,
                          std::span<const std::span<const std::uint8_t>> packets) {
    if (stopped) return;
    if (carrier.lock() != session) {
        carrier = session;
        // The former carrier may have gone with a batch it had not written, which held the reads
        // back; with the new carrier they can go on.
        read();
    }
    // A full device queue drops packets, as a link would.
    flow->writeBatch(packets);
}

// While the carrier still has a batch waiting, packets stay in the device's own queue, so a slow
// client does not make the buffers here grow.
void TunRelay::read() {
    if (waiting || stopped) return;
    if (auto session = carrier.lock(); session && !session->tunOutput.empty()) return;
    waiting = true;
    // `room` was moved away by the previous read and may not have been replaced by a buffer of
    // full size; it is reserved only then.
    if (room.frames().capacity() < tunBatchBytes) room.reserve(tunBatchPackets, tunBatchBytes + tunPacketLimit);
    // Whatever thread the flow calls back on, dispatch brings the batch to the node's loop. The
    // weak pointer lets a batch that comes too late go nowhere.
    flow->readBatch(std::move(room), [weak = weak_from_this(), &io = io](PacketBatch batch) mutable {
        asio::dispatch(io, [weak, batch = std::move(batch)]() mutable {
            if (auto self = weak.lock()) self->readDone(std::move(batch));
        });
    });
}

void TunRelay::readDone(PacketBatch batch) {
    waiting = false;
    if (stopped) return;
    auto session = carrier.lock();
    if (session && !session->closed) {
        if (session->tunOutput.empty()) {
            // The session gets the full batch and `batch` its empty buffer, which recycle() below
            // puts back to use. No packet is copied.
            std::swap(session->tunOutput, batch);
        } else {
            // Read for another session that was the carrier until now.
            batch.forEach([&](std::span<const std::uint8_t> packet) { session->tunOutput.add(packet); });
        }
        session->pumpWrites();
    }
    // Without a session in use the packets are dropped.
    batch.clear();
    recycle(batch);
    // If pumpWrites() took the batch, the next read runs alongside that write; otherwise this
    // returns, and the session's write handler calls read() later.
    read();
}

// Keeps the larger of the two buffers as `room`, so memory once allocated is used again. The
// caller clears what it is left with.
void TunRelay::recycle(PacketBatch& written) {
    if (written.frames().capacity() > room.frames().capacity()) std::swap(room, written);
    room.clear();
}

void TunRelay::stop() {
    // Set before the flow is closed, so that a batch arriving from then on is not passed on.
    stopped = true;
    if (closeFlow) closeFlow();
}

FakeNodeSession::FakeNodeSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
FakeNodeSession::~FakeNodeSession() = default;

// Waits for the whole header. The text is kept, so later calls return it at once.
std::string FakeNodeSession::request(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->waitFor(lock, limit, [&] { return impl_->requestText.has_value(); }, "the upgrade request");
    return *impl_->requestText;
}

// Does not wait. After request() has returned, the value is final: empty then means that the
// client sent no name.
std::optional<std::string> FakeNodeSession::serverName() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->sni;
}

// The ALPN names in the client's order. Does not wait either, and is empty if the client offered
// none.
std::vector<std::string> FakeNodeSession::offeredProtocols() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->protocols;
}

// Returns when the bytes have been handed to the socket or the session has ended, which does not
// prove that the client got them. The bytes are copied into the posted work, because after a
// time-out the caller's may be gone before it runs.
void FakeNodeSession::write(const Bytes& bytes) {
    auto written = std::make_shared<std::promise<void>>();
    auto future = written->get_future();
    auto impl = impl_;
    asio::post(impl->strand, [impl, bytes, written] { impl->queueWrite(bytes, written); });
    if (future.wait_for(10s) != std::future_status::ready) timedOut("a write");
}

void FakeNodeSession::write(std::string_view text) { write(toBytes(text)); }
void FakeNodeSession::sendFrame(std::string_view payload) { write(FakeNode::frame(payload)); }
void FakeNodeSession::sendFrame(const Bytes& payload) { write(FakeNode::frame(payload)); }

// One write for all the frames, so the client can meet several of them in one read.
void FakeNodeSession::sendFrames(const std::vector<Bytes>& payloads) {
    Bytes all;
    for (const auto& payload : payloads) appendFrame(all, payload.data(), payload.size());
    write(all);
}

// Takes the oldest recorded frame; with script.recordFrames off it runs into the time-out.
Bytes FakeNodeSession::nextFrame(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    impl_->waitFor(lock, limit, [&] { return !impl_->frames.empty(); }, "a frame from the client");
    Bytes frame = std::move(impl_->frames.front());
    impl_->frames.pop_front();
    return frame;
}

// Frames that do not match are taken from the queue and lost. The limit covers the whole search,
// not each frame.
Bytes FakeNodeSession::waitForFrame(const std::function<bool(const Bytes&)>& match, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // When the time is up, a limit of zero still takes frames that are queued already, and
        // throws once there are none.
        Bytes frame = nextFrame(left.count() > 0 ? left : 0ms);
        if (match(frame)) return frame;
    }
}

std::string FakeNodeSession::waitForPing(std::chrono::milliseconds limit) {
    // Compares text, so "type" must be the message's first key, written without blanks.
    const Bytes ping = waitForFrame(
        [](const Bytes& frame) { return asText(frame).starts_with(R"({"type":"ping")"); }, limit);
    return nlohmann::json::parse(asText(ping))["nonce"].get<std::string>();
}

std::uint64_t FakeNodeSession::framesReceived() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->frameCount;
}

void FakeNodeSession::setAnswerPings(bool answer) {
    std::lock_guard lock(impl_->mutex);
    impl_->answerPings = answer;
}

void FakeNodeSession::setEchoPackets(bool echo) {
    std::lock_guard lock(impl_->mutex);
    impl_->echoPackets = echo;
}

// With reading paused, the socket's receive buffer fills up and TCP then slows the client's
// sending.
void FakeNodeSession::pauseReading() {
    impl_->run([impl = impl_.get()] { impl->paused = true; });
}

void FakeNodeSession::resumeReading() {
    impl_->run([impl = impl_.get()] {
        impl->paused = false;
        impl->readMore();
    });
}

// Returns once the shutdown has begun; waitClientClosed() tells when it is over.
void FakeNodeSession::close() {
    impl_->run([impl = impl_.get()] { impl->closeCleanly(); });
}

// Unlike with close(), the socket is closed when this returns.
void FakeNodeSession::reset() {
    impl_->run([impl = impl_.get()] { impl->abortNow(); });
}

// Gives false on a time-out instead of throwing, so a test can also check that a connection stays
// open.
bool FakeNodeSession::waitClientClosed(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    return impl_->changed.wait_for(lock, limit, [&] { return impl_->clientClosed; });
}

// ---------------------------------------------------------------------------
// Node

struct FakeNode::Impl : std::enable_shared_from_this<FakeNode::Impl> {
    explicit Impl(FakeNodeOptions options)
        : options(std::move(options)), context(ssl::context::tls_server), acceptor(io) {}

    FakeNodeOptions options;
    TestCertificate certificate;
    // Declared before the acceptor and the relay, which refer to it, so it is destroyed after
    // them.
    asio::io_context io;
    // Keeps the loop running while no connection is open.
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    ssl::context context;
    tcp::acceptor acceptor;
    std::shared_ptr<TunRelay> tun;
    std::thread thread;

    // Guards script, fresh, all and accepted, which the test's thread shares with the loop.
    mutable std::mutex mutex;
    std::condition_variable changed;
    FakeNodeScript script;
    // Connections that nextSession() has not handed out yet, oldest first; filled only with
    // options.keepSessions.
    std::deque<std::shared_ptr<FakeNodeSession>> fresh;
    std::vector<std::shared_ptr<FakeNodeSession::Impl>> all;
    // Counted when the TCP connection is accepted, so one whose handshake fails counts too.
    std::size_t accepted = 0;

    // Called by OpenSSL during the handshake. The offer is a row of names, each behind a length
    // byte: 2 "h2" 8 "http/1.1". The first pass lists the names for the test, the second picks
    // http/1.1. Without it the handshake goes on with no protocol agreed.
    static int selectProtocol(SSL* ssl, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
                              unsigned int inLength, void* arg) {
        auto* impl = static_cast<FakeNode::Impl*>(arg);
        std::vector<std::string> offered;
        for (unsigned int i = 0; i < inLength;) {
            const unsigned length = in[i];
            // A length that runs past the end stops the walk, so nothing outside the offer is
            // read.
            if (i + 1 + length > inLength) break;
            offered.emplace_back(reinterpret_cast<const char*>(in + i + 1), length);
            i += 1 + length;
        }
        impl->recordProtocols(ssl, offered);
        for (unsigned int i = 0; i < inLength;) {
            const unsigned length = in[i];
            if (i + 1 + length > inLength) break;
            // The result may point into the client's own list, so no copy has to be kept.
            if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == "http/1.1") {
                *out = in + i + 1;
                *outLength = static_cast<unsigned char>(length);
                return SSL_TLSEXT_ERR_OK;
            }
            i += 1 + length;
        }
        return SSL_TLSEXT_ERR_NOACK;
    }

    void recordProtocols(SSL* ssl, const std::vector<std::string>& offered) {
        // adopt() stored the pointer before the handshake began.
        auto* session = static_cast<FakeNodeSession::Impl*>(SSL_get_ex_data(ssl, sessionIndex()));
        if (session == nullptr) return;
        std::lock_guard lock(session->mutex);
        session->protocols = offered;
    }

    // Not part of the constructor, because accept() needs weak_from_this(), which works only once
    // a shared pointer owns the object. The set-up runs on the caller's thread, so a bad
    // certificate or an address in use throws out of the FakeNode constructor.
    void start() {
        certificate = options.certificate ? *options.certificate : [&] {
            CertificateOptions certificateOptions;
            certificateOptions.commonName = "fake node";
            certificateOptions.ipAddresses = {options.address};
            return makeSelfSigned(certificateOptions);
        }();
        // The leaf must come first, then its authorities.
        const std::string chain = certificate.certificatePem + options.chainPem;
        context.use_certificate_chain(asio::buffer(chain));
        context.use_private_key(asio::buffer(certificate.privateKeyPem), ssl::context::pem);
        SSL_CTX* native = context.native_handle();
        if (options.tls12Only) {
            SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
            SSL_CTX_set_max_proto_version(native, TLS1_2_VERSION);
        } else {
            SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        }
        // A plain pointer is enough: handshakes run on the loop's thread, which is joined before
        // this object goes.
        SSL_CTX_set_alpn_select_cb(native, &Impl::selectProtocol, this);
        script = options.script;

        // The factory wins when both are given. With neither, `tun` stays null and the sessions
        // handle packets themselves.
        if (options.packetFlow) {
            auto flow = options.packetFlow(io.get_executor());
            tun = std::make_shared<TunRelay>(io, flow, nullptr);
        } else if (options.tunDescriptor >= 0) {
            auto flow = std::make_shared<DescriptorPacketFlow>(io.get_executor(), options.tunDescriptor);
            tun = std::make_shared<TunRelay>(io, flow, [flow] { flow->close(); });
        }
        const tcp::endpoint endpoint(asio::ip::make_address(options.address), options.port);
        acceptor.open(endpoint.protocol());
        // Lets a fixed port be bound again while old connections still linger in the system; it
        // works only before bind().
        acceptor.set_option(tcp::acceptor::reuse_address(true));
        // Accepted sockets inherit the size from the listening one. It has to be set before
        // listen(), as TCP settles its window scale when a connection is made.
        if (options.receiveBufferSize > 0) {
            acceptor.set_option(asio::socket_base::receive_buffer_size(options.receiveBufferSize));
        }
        acceptor.bind(endpoint);
        acceptor.listen();
        accept();
        thread = std::thread([this] { io.run(); });
    }

    // Takes one connection, then calls itself for the next; an error, such as the closed acceptor,
    // ends the chain. The weak pointer keeps a pending accept from holding the node alive.
    void accept() {
        std::weak_ptr<Impl> weak = weak_from_this();
        acceptor.async_accept(asio::make_strand(io), [weak](const boost::system::error_code& ec, tcp::socket socket) {
            auto self = weak.lock();
            if (!self || ec) return;
            self->adopt(std::move(socket));
            self->accept();
        });
    }

    void adopt(tcp::socket socket) {
        boost::system::error_code ignored;
        // Small frames leave at once instead of being held back to be joined with later ones.
        socket.set_option(tcp::no_delay(true), ignored);
        FakeNodeScript current;
        {
            std::lock_guard lock(mutex);
            // The connection keeps this copy; setScript() changes later connections only.
            current = script;
            ++accepted;
        }
        Strand strand = asio::make_strand(io);
        auto session = std::make_shared<FakeNodeSession::Impl>(strand, std::move(socket), context, current);
        session->tun = tun;
        // Must precede start(), since the ALPN callback looks the session up during the handshake.
        // The session owns the stream, so the pointer lives as long as the SSL object does.
        SSL_set_ex_data(session->stream->native_handle(), sessionIndex(), session.get());
        {
            std::lock_guard lock(mutex);
            if (options.keepSessions) {
                fresh.push_back(std::make_shared<FakeNodeSession>(session));
            } else {
                // Sessions that ended go; the live ones stay for the shutdown.
                std::erase_if(all, [](const std::shared_ptr<FakeNodeSession::Impl>& other) {
                    // Locks are taken in the order node, then session. Code that holds a session's
                    // mutex must not take the node's, or the two can deadlock.
                    std::lock_guard otherLock(other->mutex);
                    return other->clientClosed;
                });
            }
            all.push_back(session);
            changed.notify_all();
        }
        session->start();
    }

    void shutdown() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        asio::post(io, [this, done] {
            boost::system::error_code ignored;
            acceptor.close(ignored);
            if (tun) tun->stop();
            done->set_value();
        });
        future.wait_for(10s);
        // Release every socket on its own strand while the loop still runs.
        std::vector<std::shared_ptr<FakeNodeSession::Impl>> sessions;
        {
            std::lock_guard lock(mutex);
            // A copy, so the mutex is not held during run(): the loop's thread may need it in
            // adopt().
            sessions = all;
        }
        for (auto& session : sessions) {
            // run() throws on a time-out. It is caught because a destructor calls this, and an
            // exception leaving that would end the program.
            try {
                session->run([s = session.get()] {
                    s->closed = true;
                    boost::system::error_code ignored;
                    s->stream->lowest_layer().close(ignored);
                    s->failWrites();
                });
            } catch (const std::exception&) {
            }
        }
        work.reset();
        io.stop();
        if (thread.joinable()) thread.join();
        // Only after join(), as a handler could still be using the stream until then.
        for (auto& session : sessions) session->stream.reset();
    }
};

FakeNode::FakeNode(FakeNodeOptions options) : impl_(std::make_shared<Impl>(std::move(options))) { impl_->start(); }

FakeNode::~FakeNode() { impl_->shutdown(); }

const std::string& FakeNode::address() const { return impl_->options.address; }
// Asked of the socket, so with options.port at 0 it is the port the system chose.
std::uint16_t FakeNode::port() const { return impl_->acceptor.local_endpoint().port(); }
const TestCertificate& FakeNode::certificate() const { return impl_->certificate; }

void FakeNode::setScript(FakeNodeScript script) {
    std::lock_guard lock(impl_->mutex);
    impl_->script = std::move(script);
}

// Hands out a connection once, in the order of acceptance. Its handshake may still be going on;
// request() waits for that.
std::shared_ptr<FakeNodeSession> FakeNode::nextSession(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    if (!impl_->changed.wait_for(lock, limit, [&] { return !impl_->fresh.empty(); })) timedOut("a connection");
    auto session = impl_->fresh.front();
    impl_->fresh.pop_front();
    return session;
}

std::size_t FakeNode::connectionsAccepted() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->accepted;
}

// The 101 answer has no Content-Length, as frames follow its blank line directly. The others
// declare an empty body, so the client sees their end while the connection stays open.
std::string FakeNode::answer(int status) {
    switch (status) {
        case 101:
            return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: ostavpn/1\r\n\r\n";
        case 401:
            return "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        case 402:
            return "HTTP/1.1 402 Payment Required\r\nContent-Length: 0\r\n\r\n";
        case 403:
            return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
        default:
            return "HTTP/1.1 " + std::to_string(status) + " Status\r\nContent-Length: 0\r\n\r\n";
    }
}

// ordered_json keeps the keys in this order in the text. Both routes are ranges reserved for
// documentation. Unlike the other messages, the welcome has no "type" key.
nlohmann::ordered_json FakeNode::welcome() {
    return nlohmann::ordered_json{
        {"version", 1},
        {"ipv4", "10.77.0.2"},
        {"ipv6", "fd77::2"},
        {"mtu", 1280},
        {"routes", {{{"address", "203.0.113.0"}, {"prefix", 24}}, {{"address", "2001:db8::"}, {"prefix", 32}}}},
        {"policyVersion", "services-1"},
        {"dnsServer", "10.77.0.1"},
        {"domainRules", {"example.com", "cats.example.org"}},
    };
}

// The welcome's settings follow type and revision in one flat object: policy(2) begins
// {"type":"policy","revision":2,"version":1.
nlohmann::ordered_json FakeNode::policy(std::uint64_t revision) {
    nlohmann::ordered_json object{{"type", "policy"}, {"revision", revision}};
    // Has to be a named variable: items() refers to the object, and a temporary would be gone
    // during the loop.
    const auto settings = welcome();
    for (const auto& [key, value] : settings.items()) object[key] = value;
    return object;
}

std::string FakeNode::pongText(std::string_view nonce) {
    return nlohmann::ordered_json{{"type", "pong"}, {"nonce", std::string(nonce)}}.dump();
}

std::string FakeNode::accessErrorText(std::string_view code) {
    return nlohmann::ordered_json{{"type", "access_error"}, {"code", std::string(code)}}.dump();
}

// The catalog goes in as text, so its bytes stay as given; parsing and dumping it could change the
// spacing that a signature covers. The caller must pass valid JSON.
std::string FakeNode::catalogText(std::string_view signedCatalogJson) {
    return R"({"type":"catalog","catalog":)" + std::string(signedCatalogJson) + "}";
}

// The size is not checked against maxFrame, so a test can build a frame longer than the node
// itself would take.
Bytes FakeNode::frame(std::string_view payload) {
    Bytes out;
    appendFrame(out, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return out;
}

Bytes FakeNode::frame(const Bytes& payload) {
    Bytes out;
    appendFrame(out, payload.data(), payload.size());
    return out;
}

std::string FakeNode::siteAnswer(std::string_view text) {
    const std::string body = "<!doctype html><html><head><meta charset=\"utf-8\">" + std::string(NodeSite::siteMarker) +
                             "</head><body>" + std::string(text) + "</body></html>\n";
    // Content-Length counts bytes, which is what size() gives for UTF-8 text.
    return "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// An IPv4 packet of at least its 20-byte header. 0x45 is version 4 with five words of header, and
// bytes 2 and 3 hold the total length: 1280 gives 05 00. That field ends at 65535. The other
// bytes, protocol, checksum and addresses included, are `fill`.
Bytes FakeNode::ipPacket(std::size_t size, std::uint8_t fill) {
    Bytes packet(std::max<std::size_t>(size, 20), fill);
    packet[0] = 0x45;
    packet[2] = static_cast<std::uint8_t>(packet.size() >> 8);
    packet[3] = static_cast<std::uint8_t>(packet.size());
    return packet;
}

}  // namespace qm::test
