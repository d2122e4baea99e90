#include "Base64.h"

#include <array>
#include <cstdint>
#include <stdexcept>

#include "RequestError.h"

namespace quorvel::printer {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Decoding classes: 0-63 alphabet values, then the three other kinds of byte.
constexpr std::uint8_t kSkipped = 64;  // blank, tab, LF, CR
constexpr std::uint8_t kFill = 65;     // "="
constexpr std::uint8_t kInvalid = 255;

constexpr std::array<std::uint8_t, 256> MakeDecodeTable() {
  std::array<std::uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
  table[' '] = kSkipped;
  table['\t'] = kSkipped;
  table['\n'] = kSkipped;
  table['\r'] = kSkipped;
  table['='] = kFill;
  return table;
}
constexpr std::array<std::uint8_t, 256> kDecode = MakeDecodeTable();

// The fast path's tables: for each of the four positions of a group, the value's bits already at
// their place in the three output bytes (first output byte lowest); any byte that is not in the
// alphabet sets bit 24, so one OR of four lookups decodes a group and tells whether it is plain.
constexpr std::uint32_t kNotPlain = 0x01FFFFFF;
constexpr std::array<std::array<std::uint32_t, 256>, 4> MakeGroupTables() {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int c = 0; c < 256; ++c) {
    const std::uint32_t v = kDecode[static_cast<std::size_t>(c)];
    const bool plain = v < 64;
    tables[0][static_cast<std::size_t>(c)] = plain ? v << 2 : kNotPlain;
    tables[1][static_cast<std::size_t>(c)] = plain ? (v >> 4) | ((v & 0x0F) << 12) : kNotPlain;
    tables[2][static_cast<std::size_t>(c)] = plain ? ((v >> 2) << 8) | ((v & 0x03) << 22) : kNotPlain;
    tables[3][static_cast<std::size_t>(c)] = plain ? v << 16 : kNotPlain;
  }
  return tables;
}
constexpr auto kGroup = MakeGroupTables();

[[noreturn]] void ThrowInvalidBase64() { throw RequestError("El pedido no es base64 valido."); }

// Decodes `size` bytes at `in` to `out`, where `out` may equal `in`: every group of four input
// bytes is read before its three output bytes are written, and the output index never passes the
// input index. Returns the output length.
std::size_t DecodeInto(const unsigned char* in, std::size_t size, unsigned char* out) {
  std::size_t read = 0;
  std::size_t written = 0;
  std::uint32_t accumulator = 0;
  int pendingBits = 0;
  int fillCount = 0;
  while (read < size) {
    // Fast path: whole groups of four alphabet bytes while no bits are pending and no "=" was seen.
    if (pendingBits == 0 && fillCount == 0) {
      while (size - read >= 4) {
        const std::uint32_t group = kGroup[0][in[read]] | kGroup[1][in[read + 1]] | kGroup[2][in[read + 2]] |
                                    kGroup[3][in[read + 3]];
        if (group >= 0x01000000) break;
        out[written] = static_cast<unsigned char>(group);
        out[written + 1] = static_cast<unsigned char>(group >> 8);
        out[written + 2] = static_cast<unsigned char>(group >> 16);
        written += 3;
        read += 4;
      }
      if (read == size) break;
    }
    const std::uint8_t value = kDecode[in[read++]];
    if (value == kSkipped) continue;
    if (value == kFill) {
      ++fillCount;
      continue;
    }
    if (value == kInvalid || fillCount > 0) ThrowInvalidBase64();
    accumulator = (accumulator << 6) | value;
    pendingBits += 6;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      out[written++] = static_cast<unsigned char>(accumulator >> pendingBits);
    }
    accumulator &= (1u << pendingBits) - 1;  // keeps at most the 6 bits still pending
  }
  if (fillCount > 2) ThrowInvalidBase64();
  return written;
}

}  // namespace

std::string Base64Decode(std::string_view text) {
  std::string bytes(text.size() / 4 * 3 + 3, '\0');
  const std::size_t length = DecodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                                        reinterpret_cast<unsigned char*>(bytes.data()));
  bytes.resize(length);
  return bytes;
}

std::size_t Base64DecodeInPlace(char* data, std::size_t size) {
  auto* bytes = reinterpret_cast<unsigned char*>(data);
  return DecodeInto(bytes, size, bytes);
}

std::string Base64Encode(std::string_view bytes) {
  std::string text((bytes.size() + 2) / 3 * 4, '=');
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  char* out = text.data();
  std::size_t i = 0;
  for (; bytes.size() - i >= 3; i += 3, out += 4) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 63];
    out[2] = kAlphabet[(group >> 6) & 63];
    out[3] = kAlphabet[group & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = (std::uint32_t{in[i]} << 16) | (rest == 2 ? std::uint32_t{in[i + 1]} << 8 : 0);
    out[0] = kAlphabet[group >> 18];
    out[1] = kAlphabet[(group >> 12) & 63];
    if (rest == 2) out[2] = kAlphabet[(group >> 6) & 63];
  }
  return text;
}

}  // namespace quorvel::printer
