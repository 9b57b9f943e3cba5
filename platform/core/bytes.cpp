/*
 * Converts bytes to Base64 text and back, in the padded standard form and the unpadded URL-safe
 * form. Both encoders share encodeWith and differ in alphabet and padding. Both decoders end in
 * decodeGroups, which looks characters up in a reverse table built at compile time from the same
 * alphabet string the encoder uses. Input that can't be decoded gives nullopt rather than an
 * exception.
 */
#include "platform/core/bytes.hpp"

#include <array>

namespace qm::base64 {
namespace {

constexpr std::string_view standardAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Inverts an alphabet: a character's entry is its 6-bit value, and -1 marks a character outside
// it. Zero can't be the marker because it is the value of 'A'.
constexpr std::array<int, 256> makeTable(std::string_view alphabet) {
    std::array<int, 256> table{};
    for (auto& v : table) v = -1;
    for (std::size_t i = 0; i < alphabet.size(); ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
    return table;
}

constexpr auto standardTable = makeTable(standardAlphabet);
constexpr auto urlTable = makeTable(urlAlphabet);

std::string encodeWith(std::string_view alphabet, const std::uint8_t* data, std::size_t size, bool pad) {
    std::string out;
    out.reserve((size + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = size - i;
    if (rest == 1) {
        // One byte is 8 bits, so it takes two characters and the low four bits of the second are
        // zero: 'M' (77) gives 19 and 16, "TQ".
        const std::uint32_t n = data[i] << 16;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        const std::uint32_t n = (data[i] << 16) | (data[i + 1] << 8);
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// Decodes unpadded groups; `text` holds no padding characters.
std::optional<Bytes> decodeGroups(const std::array<int, 256>& table, std::string_view text) {
    // One character over whole groups carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::nullopt;
    Bytes out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::nullopt;
        // Bits already written out stay above the pending ones and are shifted off the top in
        // time; the mask below hides them. For "TQ", 19 * 64 + 16 = 1232, and 1232 >> 4 = 77.
        buffer = (buffer << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

std::string encode(const std::uint8_t* data, std::size_t size) {
    return encodeWith(standardAlphabet, data, size, true);
}

std::optional<Bytes> decode(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    // Counts two '=' at most. A third stays in the text and is refused, since '=' is in neither
    // table.
    std::size_t padding = 0;
    while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
    return decodeGroups(standardTable, text.substr(0, text.size() - padding));
}

std::string encodeURL(const std::uint8_t* data, std::size_t size) {
    return encodeWith(urlAlphabet, data, size, false);
}

std::optional<Bytes> decodeURL(std::string_view text) { return decodeGroups(urlTable, text); }

}  // namespace qm::base64
