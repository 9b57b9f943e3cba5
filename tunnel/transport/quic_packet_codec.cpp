/*
 * Cuts outgoing IP packets into numbered fragments and rebuilds incoming ones from fragments that
 * may arrive in any order. Sending goes through split, which encode wraps when separate copies are
 * wanted. Receiving goes through decode, which first ages out old state, then checks the header,
 * and finally delivers a one-fragment packet at once or fills the partial with that id. Partials
 * under way and ids already finished are kept apart, and an id moves from the first to the second
 * when its last byte arrives.
 */
#include "tunnel/transport/quic_packet_codec.hpp"

#include <algorithm>
#include <cstring>
#include <string>

#include "platform/core/osta_error.hpp"
#include "tunnel/transport/transport_texts.hpp"

namespace qm {
namespace {

bool isIPVersion(std::uint8_t first) {
    const int version = first >> 4;
    return version == 4 || version == 6;
}

void put16(std::uint8_t* at, std::uint32_t value) {
    at[0] = static_cast<std::uint8_t>(value >> 8);
    at[1] = static_cast<std::uint8_t>(value);
}

void put32(std::uint8_t* at, std::uint32_t value) {
    put16(at, value >> 16);
    put16(at + 2, value & 0xffff);
}

std::uint32_t get16(const std::uint8_t* at) { return (std::uint32_t{at[0]} << 8) | at[1]; }

std::uint32_t get32(const std::uint8_t* at) { return (get16(at) << 16) | get16(at + 2); }

}  // namespace

// The size check also bounds the array index: a 1,280-byte packet gives 991 bytes at offset 0 and
// 289 at offset 991, which fills both places in items. The payloads are views, so the packet's
// bytes must outlive the result.
QUICPacketCodec::Fragments QUICPacketCodec::split(std::span<const std::uint8_t> packet) {
    if (packet.empty() || packet.size() > maxPacket || !isIPVersion(packet[0])) {
        throw OstaError::message(std::string(TransportText::badIPPacket));
    }
    ++packetID_;  // unsigned: wraps to 0
    Fragments fragments;
    for (std::size_t offset = 0; offset < packet.size(); offset += maxPayload) {
        Fragment& fragment = fragments.items[fragments.count++];
        fragment.header[0] = fragmentType;
        put32(&fragment.header[1], packetID_);
        put16(&fragment.header[5], static_cast<std::uint32_t>(packet.size()));
        put16(&fragment.header[7], static_cast<std::uint32_t>(offset));
        fragment.payload = packet.subspan(offset, std::min(maxPayload, packet.size() - offset));
    }
    return fragments;
}

std::vector<Bytes> QUICPacketCodec::encode(std::span<const std::uint8_t> packet) {
    const Fragments fragments = split(packet);
    std::vector<Bytes> datagrams;
    datagrams.reserve(fragments.count);
    for (const auto& fragment : fragments.view()) {
        Bytes datagram(headerSize + fragment.payload.size());
        std::memcpy(datagram.data(), fragment.header.data(), headerSize);
        std::memcpy(datagram.data() + headerSize, fragment.payload.data(), fragment.payload.size());
        datagrams.push_back(std::move(datagram));
    }
    return datagrams;
}

// Moves the last partial into the gap, so the order of pending_ means nothing and any index or
// reference to the removed or last element is stale afterwards.
void QUICPacketCodec::removePartial(std::size_t index) {
    if (index + 1 != pending_.size()) pending_[index] = std::move(pending_.back());
    pending_.pop_back();
}

void QUICPacketCodec::expire(double now) {
    for (std::size_t i = 0; i < pending_.size();) {
        if (now - pending_[i].created >= reassemblyLifetime) {
            // The index stays put, because another partial has just moved into this place and
            // needs its own check.
            removePartial(i);
        } else {
            ++i;
        }
    }
    // Ids are appended as time advances, so the front is the oldest and the loop can stop at the
    // first one still young enough.
    while (!completed_.empty() && now - completed_.front().at >= reassemblyLifetime) {
        completedIds_.erase(completed_.front().id);
        completed_.pop_front();
    }
}

void QUICPacketCodec::remember(std::uint32_t id, double now) {
    if (completed_.size() == maxRemembered) {
        // The deque and the set must hold the same ids, so both drop the oldest together.
        completedIds_.erase(completed_.front().id);
        completed_.pop_front();
    }
    completed_.push_back({id, now});
    completedIds_.insert(id);
}

std::optional<Bytes> QUICPacketCodec::decode(std::span<const std::uint8_t> datagram, double now) {
    expire(now);
    // Requiring one byte after the header makes payload[0] readable further down.
    if (datagram.size() < headerSize + 1 || datagram.size() > maxDatagram || datagram[0] != fragmentType) {
        return std::nullopt;
    }
    const std::uint32_t id = get32(&datagram[1]);
    const std::uint32_t total = get16(&datagram[5]);
    const std::uint32_t offset = get16(&datagram[7]);
    const std::span<const std::uint8_t> payload = datagram.subspan(headerSize);

    auto found = std::find_if(pending_.begin(), pending_.end(), [id](const Partial& p) { return p.id == id; });
    // Computed wide: offset and length both come from the node, and their
    // 16-bit sum could wrap and pass the check below.
    const std::size_t end = std::size_t{offset} + payload.size();
    // With a total of 1,280 and an offset of 991, a payload of 290 bytes ends at 1,281 and is
    // refused. A refused range also discards whatever was gathered under that id.
    if (total == 0 || total > maxPacket || end > total) {
        if (found != pending_.end()) removePartial(static_cast<std::size_t>(found - pending_.begin()));
        return std::nullopt;
    }
    if (found == pending_.end()) {
        // A late copy of a packet already delivered.
        if (completedIds_.contains(id)) return std::nullopt;
        if (offset == 0 && payload.size() == total) {
            // The whole packet in one fragment: nothing to put together.
            remember(id, now);
            if (!isIPVersion(payload[0])) return std::nullopt;
            return Bytes(payload.begin(), payload.end());
        }
        // Full: the oldest partial gives way. Refusing new packets instead
        // would hold every packet back until the partials of lost fragments
        // expired, two seconds on a busy path.
        if (pending_.size() >= maxPending) {
            const auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                                 [](const Partial& a, const Partial& b) { return a.created < b.created; });
            removePartial(static_cast<std::size_t>(oldest - pending_.begin()));
        }
        Partial partial;
        partial.id = id;
        partial.total = static_cast<std::uint16_t>(total);
        partial.created = now;
        partial.data.assign(total, 0);
        pending_.push_back(std::move(partial));
        // Adding to the vector may move its elements, so the iterator is taken afresh.
        found = pending_.end() - 1;
    }
    Partial& partial = *found;
    const auto index = static_cast<std::size_t>(found - pending_.begin());
    if (partial.total != total) {
        removePartial(index);
        return std::nullopt;
    }

    // How much of the fragment's span was filled before (the ranges do not
    // overlap, so the sum is exact).
    std::size_t seen = 0;
    // With [0, 991) filled, a fragment covering 500 to 1,100 counts 491 bytes as seen.
    for (const auto& [first, last] : partial.filled) {
        const std::size_t from = std::max<std::size_t>(first, offset);
        const std::size_t to = std::min<std::size_t>(last, end);
        if (from < to) seen += to - from;
    }
    // Only an exact repeat leaves the partial alone; the same range with different bytes falls
    // through to the overlap case and discards it.
    if (seen == payload.size() && std::memcmp(partial.data.data() + offset, payload.data(), payload.size()) == 0) {
        return std::nullopt;  // a duplicate
    }
    if (seen > 0) {  // overlaps what arrived before
        removePartial(index);
        return std::nullopt;
    }
    std::memcpy(partial.data.data() + offset, payload.data(), payload.size());
    partial.filled.emplace_back(static_cast<std::uint16_t>(offset), static_cast<std::uint16_t>(end));
    partial.count += payload.size();
    // Ranges never overlap and none ends past the total, so equal counts mean there are no holes,
    // as with 991 + 289 = 1,280.
    if (partial.count != partial.total) return std::nullopt;

    // The bytes are moved out first, because removing the partial ends or overwrites what the
    // reference points to.
    Bytes packet = std::move(partial.data);
    removePartial(index);
    remember(id, now);
    if (!isIPVersion(packet[0])) return std::nullopt;
    return packet;
}

}  // namespace qm
