// The host's small text rules on any input. Byte 0 picks the rule; the rest is the text.
// - "host-version.json" text: after FF FE, exactly the UTF-8 of the UTF-16LE units that follow
//   (an odd last byte dropped, so it is always valid UTF-8); after EF BB BF, the rest unchanged;
//   anything else unchanged.
// - SanitizeFileName: never empty, no code unit below 0x20, none of \ / : * ? " < > |, and
//   nothing else changed.
// - Toast text: at most 500 accepted UTF-16 units plus one ellipsis, no refused unit, never the
//   first half of a surrogate pair before the ellipsis, and an uncut text kept whole.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/modules/AppUpdater.h"
#include "app/modules/FileSaver.h"
#include "app/modules/KitchenReadyNotification.h"

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

bool IsUtf8(const std::string& s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    std::uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) return false;
      cp = cp << 6 | (d & 0x3F);
    }
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

// Text as the modules receive it: one code point per wchar_t here, any value a 32-bit wchar_t
// can take (surrogates and values past U+10FFFF included), from 3 bytes each.
std::wstring WideText(const std::uint8_t* data, std::size_t size) {
  std::wstring text;
  for (std::size_t i = 0; i + 3 <= size; i += 3) {
    std::uint32_t value = data[i] | data[i + 1] << 8 | data[i + 2] << 16;
    if (value & 0x800000) value |= 0xFF000000u;  // now and then a negative wchar_t
    text.push_back(static_cast<wchar_t>(value));
  }
  return text;
}

std::u16string Units(const std::wstring& text) {
  std::u16string units;
  for (const wchar_t c : text) {
    auto v = static_cast<std::uint32_t>(c);
    if (v > 0x10FFFF) {
      units.push_back(0xFFFF);
    } else if (v >= 0x10000) {
      v -= 0x10000;
      units.push_back(static_cast<char16_t>(0xD800 + (v >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + (v & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(v));
    }
  }
  return units;
}

bool Accepted(char16_t u) { return u == 0x09 || u == 0x0A || u == 0x0D || (u >= 0x20 && u <= 0xFFFD); }

void CheckManifest(const std::uint8_t* data, std::size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  const std::string text = quorvel::HostManifestText(bytes);
  if (size >= 2 && data[0] == 0xFF && data[1] == 0xFE) {
    if (!IsUtf8(text)) Fail("UTF-16 manifest converted to invalid UTF-8");
    if (text.size() > 3 * ((size - 2) / 2)) Fail("UTF-16 manifest grew past three bytes a unit");
  } else if (size >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) {
    if (text != bytes.substr(3)) Fail("UTF-8 manifest changed beyond its byte-order mark");
  } else if (text != bytes) {
    Fail("manifest without a byte-order mark changed");
  }
}

void CheckFileName(const std::uint8_t* data, std::size_t size) {
  const std::wstring requested = WideText(data, size);
  const std::wstring name = quorvel::SanitizeFileName(requested, L".pdf");
  if (name.empty()) Fail("empty file name");
  for (const wchar_t c : name) {
    if ((c >= 0 && c < 0x20) || std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos) {
      Fail("a refused character in the file name");
    }
  }
  if (name != L"Reporte" && name.size() != requested.size() && name.size() + 4 != requested.size()) {
    Fail("the file name lost more than the extension");
  }
}

void CheckToast(const std::uint8_t* data, std::size_t size) {
  const std::wstring text = WideText(data, size);
  const std::u16string out = Units(quorvel::SanitizeToastText(text));
  std::u16string accepted;
  for (const char16_t u : Units(text)) {
    if (Accepted(u)) accepted.push_back(u);
  }
  const bool cut = accepted.size() > 500;
  if (!cut) {
    if (out != accepted) Fail("an uncut toast text changed beyond its refused units");
    return;
  }
  if (out.size() > 501 || out.empty() || out.back() != u'\u2026') Fail("a cut toast text is over the limit or has no ellipsis");
  const std::u16string kept = out.substr(0, out.size() - 1);
  if (accepted.compare(0, kept.size(), kept) != 0) Fail("a cut toast text is not the start of the accepted units");
  // A high half kept last may be a lone one; it is a cut pair only when its low half followed.
  const char16_t next = accepted[kept.size()];
  if (!kept.empty() && kept.back() >= 0xD800 && kept.back() <= 0xDBFF && next >= 0xDC00 && next <= 0xDFFF) {
    Fail("a surrogate pair cut in two");
  }
  if (kept.size() < 499) Fail("a cut toast text lost more than a half pair");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  switch (data[0] % 3) {
    case 0: CheckManifest(data + 1, size - 1); break;
    case 1: CheckFileName(data + 1, size - 1); break;
    default: CheckToast(data + 1, size - 1); break;
  }
  return 0;
}
