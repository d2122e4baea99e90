#include "platform/text.h"

#include <cstdint>

namespace plat {
namespace {

static_assert(sizeof(wchar_t) == 4, "the stand-in keeps one code point per wchar_t");

constexpr char32_t kReplacement = 0xFFFD;

bool IsContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Valid second bytes depend on the lead byte: these bounds exclude overlong forms, the
// surrogate range (ED A0..BF) and values past U+10FFFF (F4 90..BF).
struct LeadByte {
  int length;  // bytes in the whole sequence; 0 for a byte that cannot start one
  unsigned char secondLow;
  unsigned char secondHigh;
};

LeadByte ClassifyLead(unsigned char byte) {
  if (byte >= 0xC2 && byte <= 0xDF) return {2, 0x80, 0xBF};
  if (byte == 0xE0) return {3, 0xA0, 0xBF};
  if (byte == 0xED) return {3, 0x80, 0x9F};
  if (byte >= 0xE1 && byte <= 0xEF) return {3, 0x80, 0xBF};
  if (byte == 0xF0) return {4, 0x90, 0xBF};
  if (byte >= 0xF1 && byte <= 0xF3) return {4, 0x80, 0xBF};
  if (byte == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

bool IsHighSurrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

void AppendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

hstring to_hstring(std::string_view utf8) {
  hstring out;
  out.reserve(utf8.size());
  size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    if (lead < 0x80) {
      out += static_cast<wchar_t>(lead);
      ++i;
      continue;
    }
    const LeadByte kind = ClassifyLead(lead);
    if (kind.length == 0) {
      out += static_cast<wchar_t>(kReplacement);
      ++i;
      continue;
    }
    char32_t cp = lead & (0xFF >> (kind.length + 1));
    size_t taken = 1;
    while (taken < static_cast<size_t>(kind.length) && i + taken < utf8.size()) {
      const auto byte = static_cast<unsigned char>(utf8[i + taken]);
      const bool fits = taken == 1 ? byte >= kind.secondLow && byte <= kind.secondHigh
                                   : IsContinuation(byte);
      if (!fits) break;
      cp = (cp << 6) | (byte & 0x3F);
      ++taken;
    }
    // A short sequence is replaced as a whole; the byte that cut it short starts afresh.
    out += static_cast<wchar_t>(taken == static_cast<size_t>(kind.length) ? cp : kReplacement);
    i += taken;
  }
  return out;
}

std::string to_string(std::wstring_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // wchar_t is signed here; negative values fall above U+10FFFF as unsigned.
    const auto unit = static_cast<uint32_t>(text[i]);
    if (IsHighSurrogate(unit) && i + 1 < text.size() &&
        IsLowSurrogate(static_cast<uint32_t>(text[i + 1]))) {
      const auto low = static_cast<uint32_t>(text[i + 1]);
      AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit) || unit > 0x10FFFF) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace plat
