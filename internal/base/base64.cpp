#include "internal/base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace base {
namespace {

constexpr char kStandardAlphabet[]
    = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0x80;

// Character to 6-bit value; kInvalid for everything outside the alphabet ('=' included, so
// padding can only appear where the tail handling expects it).
using DecodeTable = std::array<std::uint8_t, 256>;

constexpr DecodeTable makeDecodeTable(const char *alphabet)
{
    DecodeTable table {};
    for (auto &v : table)
        v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i)
        table[static_cast<unsigned char>(alphabet[i])] = i;
    return table;
}

constexpr DecodeTable kStandardDecode = makeDecodeTable(kStandardAlphabet);
constexpr DecodeTable kUrlDecode = makeDecodeTable(kUrlAlphabet);

// Two output characters per table look-up: 12 input bits index a pair of alphabet characters.
using PairTable = std::array<char, 2 * 4096>;

constexpr PairTable makePairTable(const char *alphabet)
{
    PairTable table {};
    for (std::size_t i = 0; i < 4096; ++i) {
        table[2 * i] = alphabet[i >> 6];
        table[2 * i + 1] = alphabet[i & 0x3F];
    }
    return table;
}

constexpr PairTable kStandardPairs = makePairTable(kStandardAlphabet);
constexpr PairTable kUrlPairs = makePairTable(kUrlAlphabet);

std::string encode(std::string_view bytes, const char *alphabet, const PairTable &pairs, bool pad)
{
    const auto *in = reinterpret_cast<const unsigned char *>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t full = n / 3;
    const std::size_t rest = n % 3;
    std::size_t outSize = full * 4;
    if (rest)
        outSize += pad ? 4 : rest + 1;

    std::string out;
    out.resize(outSize);
    char *o = out.data();
    for (std::size_t i = 0; i < full; ++i, in += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t(in[0]) << 16) | (std::uint32_t(in[1]) << 8) | in[2];
        std::memcpy(o, &pairs[2 * (v >> 12)], 2);
        std::memcpy(o + 2, &pairs[2 * (v & 0xFFF)], 2);
    }
    if (rest == 1) {
        o[0] = alphabet[in[0] >> 2];
        o[1] = alphabet[(in[0] & 0x03) << 4];
        if (pad) {
            o[2] = '=';
            o[3] = '=';
        }
    } else if (rest == 2) {
        o[0] = alphabet[in[0] >> 2];
        o[1] = alphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
        o[2] = alphabet[(in[1] & 0x0F) << 2];
        if (pad)
            o[3] = '=';
    }
    return out;
}

// Each character's 6 bits already shifted to their place in the 24-bit group, one table per
// position, so a group is four look-ups OR-ed together. Bit 24 marks a character outside the
// alphabet.
constexpr std::uint32_t kInvalidGroup = 1u << 24;
using GroupTables = std::array<std::array<std::uint32_t, 256>, 4>;

constexpr GroupTables makeGroupTables(const DecodeTable &decode)
{
    GroupTables tables {};
    for (std::size_t position = 0; position < 4; ++position) {
        for (std::size_t ch = 0; ch < 256; ++ch) {
            const std::uint32_t v = decode[ch];
            tables[position][ch] = (v & kInvalid) ? kInvalidGroup : v << (18 - 6 * position);
        }
    }
    return tables;
}

constexpr GroupTables kStandardGroups = makeGroupTables(kStandardDecode);
constexpr GroupTables kUrlGroups = makeGroupTables(kUrlDecode);

// Decodes groups of four characters; false on any character outside the alphabet.
bool decodeQuads(const unsigned char *in, std::size_t quads, const GroupTables &t, char *out)
{
    // Invalid characters are collected and checked once at the end: the output of a failed
    // decode is thrown away, and the loop runs without a branch per group.
    std::uint32_t invalid = 0;
    for (std::size_t i = 0; i < quads; ++i, in += 4, out += 3) {
        const std::uint32_t v = t[0][in[0]] | t[1][in[1]] | t[2][in[2]] | t[3][in[3]];
        invalid |= v;
        out[0] = static_cast<char>(v >> 16);
        out[1] = static_cast<char>(v >> 8);
        out[2] = static_cast<char>(v);
    }
    return (invalid & kInvalidGroup) == 0;
}

// Decodes a final group of two or three characters. The bits that do not make a whole byte must
// be zero, otherwise two texts would decode to the same bytes.
bool decodeTail(const unsigned char *in, std::size_t count, const DecodeTable &table, char *out)
{
    const std::uint32_t a = table[in[0]];
    const std::uint32_t b = table[in[1]];
    if ((a | b) & kInvalid)
        return false;
    if (count == 2) {
        if (b & 0x0F)
            return false;
        out[0] = static_cast<char>((a << 2) | (b >> 4));
        return true;
    }
    const std::uint32_t c = table[in[2]];
    if ((c & kInvalid) || (c & 0x03))
        return false;
    out[0] = static_cast<char>((a << 2) | (b >> 4));
    out[1] = static_cast<char>(((b & 0x0F) << 4) | (c >> 2));
    return true;
}

Error invalidBase64()
{
    return Error("invalid base64");
}

} // namespace

std::string Base64Encode(std::string_view bytes)
{
    return encode(bytes, kStandardAlphabet, kStandardPairs, true);
}

std::string Base64UrlEncode(std::string_view bytes)
{
    return encode(bytes, kUrlAlphabet, kUrlPairs, false);
}

Result<std::string> Base64Decode(std::string_view text)
{
    const std::size_t n = text.size();
    if (n % 4 != 0)
        return fail(invalidBase64());
    if (n == 0)
        return std::string();
    std::size_t padding = 0;
    if (text[n - 1] == '=')
        padding = text[n - 2] == '=' ? 2 : 1;

    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t quads = n / 4 - (padding ? 1 : 0);
    std::string out;
    out.resize(n / 4 * 3 - padding);
    if (!decodeQuads(in, quads, kStandardGroups, out.data()))
        return fail(invalidBase64());
    if (padding
        && !decodeTail(in + quads * 4, 4 - padding, kStandardDecode, out.data() + quads * 3))
        return fail(invalidBase64());
    return out;
}

Result<std::string> Base64UrlDecode(std::string_view text)
{
    const std::size_t n = text.size();
    const std::size_t rest = n % 4;
    if (rest == 1)
        return fail(invalidBase64());
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const std::size_t quads = n / 4;
    std::string out;
    out.resize(quads * 3 + (rest ? rest - 1 : 0));
    if (!decodeQuads(in, quads, kUrlGroups, out.data()))
        return fail(invalidBase64());
    if (rest && !decodeTail(in + quads * 4, rest, kUrlDecode, out.data() + quads * 3))
        return fail(invalidBase64());
    return out;
}

} // namespace base
