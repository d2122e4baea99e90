/*
 * Converts between byte buffers, base64 text and UTF-8 strings. Encoding packs each three bytes
 * into a 24-bit group, read out as four 6-bit alphabet indices, and pads a short last group with
 * '='. Decoding reverses this strictly: a length that is not a multiple of four, a character
 * outside the alphabet or misplaced padding is refused with E_INVALIDARG. The string conversions
 * accept only UTF-8.
 */
#include "platform/crypto.h"

#include <array>

#include "platform/standin/storage_model.h"

namespace plat::CryptographicBuffer {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of each alphabet character; -1 for every other code point.
int SextetOf(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return c - L'A';
  if (c >= L'a' && c <= L'z') return c - L'a' + 26;
  if (c >= L'0' && c <= L'9') return c - L'0' + 52;
  if (c == L'+') return 62;
  if (c == L'/') return 63;
  return -1;
}

hresult_error NotBase64() { return hresult_error(E_INVALIDARG); }

}  // namespace

hstring EncodeToBase64String(const IBuffer& buffer) {
  if (!buffer) throw hresult_error(E_INVALIDARG);
  const uint8_t* bytes = buffer.data();
  const size_t count = buffer.Length();
  hstring text;
  // Four characters for each started group of three bytes, so 4 bytes reserve 8; an empty buffer
  // yields an empty string.
  text.reserve((count + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t group = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    text += static_cast<wchar_t>(kAlphabet[(group >> 18) & 63]);
    text += static_cast<wchar_t>(kAlphabet[(group >> 12) & 63]);
    text += static_cast<wchar_t>(kAlphabet[(group >> 6) & 63]);
    text += static_cast<wchar_t>(kAlphabet[group & 63]);
  }
  if (size_t rest = count - i; rest > 0) {
    // A short tail is zero-filled on the right: the single byte 0x4D gives group 0x4D0000, whose
    // sextets 19 and 16 encode as "TQ==".
    uint32_t group = uint32_t{bytes[i]} << 16;
    if (rest == 2) group |= uint32_t{bytes[i + 1]} << 8;
    text += static_cast<wchar_t>(kAlphabet[(group >> 18) & 63]);
    text += static_cast<wchar_t>(kAlphabet[(group >> 12) & 63]);
    text += rest == 2 ? static_cast<wchar_t>(kAlphabet[(group >> 6) & 63]) : L'=';
    text += L'=';
  }
  return text;
}

IBuffer DecodeFromBase64String(const hstring& value) {
  // An empty string passes this check and decodes to an empty buffer.
  if (value.size() % 4 != 0) throw NotBase64();
  std::vector<uint8_t> bytes;
  bytes.reserve(value.size() / 4 * 3);
  for (size_t i = 0; i < value.size(); i += 4) {
    const bool last = i + 4 == value.size();
    std::array<int, 4> sextets{};
    int padding = 0;
    for (size_t k = 0; k < 4; ++k) {
      wchar_t c = value[i + k];
      // Padding is taken only in the last group and only in its third or fourth place, so a text
      // ends in at most two '='.
      if (c == L'=' && last && k >= 2) {
        ++padding;
        sextets[k] = 0;
        continue;
      }
      // A character after padding, or padding anywhere else, is not base64.
      if (padding > 0) throw NotBase64();
      sextets[k] = SextetOf(c);
      if (sextets[k] < 0) throw NotBase64();
    }
    // Padded places count as zero, and each '=' drops one trailing byte: one '=' yields two bytes,
    // two yield one.
    uint32_t group = (static_cast<uint32_t>(sextets[0]) << 18) | (static_cast<uint32_t>(sextets[1]) << 12) |
                     (static_cast<uint32_t>(sextets[2]) << 6) | static_cast<uint32_t>(sextets[3]);
    bytes.push_back(static_cast<uint8_t>(group >> 16));
    if (padding < 2) bytes.push_back(static_cast<uint8_t>(group >> 8));
    if (padding < 1) bytes.push_back(static_cast<uint8_t>(group));
  }
  return standin::MakeBuffer(bytes.data(), bytes.size());
}

IBuffer ConvertStringToBinary(const hstring& value, BinaryStringEncoding encoding) {
  // Any encoding but UTF-8 is refused with E_INVALIDARG.
  if (encoding != BinaryStringEncoding::Utf8) throw hresult_error(E_INVALIDARG);
  std::string utf8 = to_string(value);
  return standin::MakeBuffer(reinterpret_cast<const uint8_t*>(utf8.data()), utf8.size());
}

hstring ConvertBinaryToString(BinaryStringEncoding encoding, const IBuffer& buffer) {
  if (encoding != BinaryStringEncoding::Utf8 || !buffer) throw hresult_error(E_INVALIDARG);
  std::string_view utf8(reinterpret_cast<const char*>(buffer.data()), buffer.Length());
  hstring text = to_hstring(utf8);
  // Well-formed UTF-8 comes back byte for byte; an ill-formed sequence comes back as U+FFFD.
  if (to_string(text) != utf8)
    throw hresult_error(HRESULT_ERROR_NO_UNICODE_TRANSLATION,
                        L"No mapping for the Unicode character exists in the target multi-byte code page.");
  return text;
}

IBuffer CreateFromByteArray(std::span<const uint8_t> value) { return standin::MakeBuffer(value.data(), value.size()); }

void CopyToByteArray(const IBuffer& buffer, std::vector<uint8_t>& value) {
  if (!buffer) throw hresult_error(E_INVALIDARG);
  // assign replaces whatever the vector held, so it ends exactly Length() bytes long.
  value.assign(buffer.data(), buffer.data() + buffer.Length());
}

}  // namespace plat::CryptographicBuffer
