/*
 * Plain reference codecs for the printer fuzz targets: a lenient base64 decoder and a padded
 * encoder, a reader of the helper's flat object grammar, and a strict RFC 8259 checker.
 * ReferenceParseObject drives FlatReader, and StrictJsonIsValid drives StrictReader. Each reader
 * holds the input view and a byte position that its methods advance as they consume. A method that
 * meets bytes it cannot take returns false, and the public functions turn that into nullopt or
 * false. ReferenceFieldText then renders a parsed member as the text the helper would give.
 */
#include "printer_reference.h"

namespace quorvel::fuzz {
namespace {

// Maps a base64 alphabet byte to its 6-bit value ('a' is 26, '9' is 61) and anything else to -1,
// including '=' and blanks, which ReferenceBase64Decode handles before calling this.
int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes cp as UTF-8 in one to four bytes; 0xE9 gives 0xC0|3 = 0xC3 and then 0x80|0x29 = 0xA9. A
// surrogate value falls in the three-byte branch and is written as it is.
void AppendCodePoint(std::string& out, std::uint32_t cp) {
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

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// ---- the helper's flat grammar ----

struct FlatReader {
  // The whole request text; a value is only a string, true, false, null or a number token, and a
  // nested object or array is refused.
  std::string_view in;
  std::size_t pos = 0;

  void Skip() {
    while (pos < in.size() && IsJsonSpace(in[pos])) ++pos;
  }
  bool Hex4(std::uint32_t& unit) {
    // pos moves only after all four digits are read, so a failed escape leaves it on the first
    // digit.
    if (in.size() - pos < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int d = HexDigit(in[pos + i]);
      if (d < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(d);
    }
    pos += 4;
    return true;
  }
  bool String(std::string& out) {
    if (pos >= in.size() || in[pos] != '"') return false;
    ++pos;
    for (;;) {
      if (pos >= in.size()) return false;
      const char c = in[pos++];
      if (c == '"') return true;
      // Raw bytes, including control bytes and bytes of 0x80 and above, are copied unchecked, as
      // the helper copies them.
      if (c != '\\') {
        out += c;
        continue;
      }
      if (pos >= in.size()) return false;
      const char e = in[pos++];
      switch (e) {
        case '"': case '/': case '\\': out += e; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          std::uint32_t unit = 0;
          if (!Hex4(unit)) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF && pos < in.size() && in[pos] == '\\') {
            if (pos + 1 >= in.size() || in[pos + 1] != 'u') return false;
            pos += 2;
            std::uint32_t low = 0;
            if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
            unit = (unit - 0xD800) * 0x400 + (low - 0xDC00) + 0x10000;
          }
          AppendCodePoint(out, unit);
          break;
        }
        default: return false;
      }
    }
  }
  bool Word(std::string_view word) {
    if (in.substr(pos, word.size()) != word) return false;
    pos += word.size();
    return true;
  }
  bool Value(ReferenceValue& value) {
    if (pos >= in.size()) return false;
    if (in[pos] == '"') {
      value.kind = 3;
      return String(value.text);
    }
    // Word matches only a prefix, so in "trueX" the "X" is left for the caller, which then looks
    // for ',' or '}'.
    if (Word("true")) { value.kind = 1; value.boolValue = true; return true; }
    if (Word("false")) { value.kind = 1; return true; }
    if (Word("null")) return true;
    // A number token is any run of sign, dot, exponent and digit bytes after a leading '-' or
    // digit, kept as raw text without checking its form, so "1-e" is taken whole.
    if (in[pos] != '-' && (in[pos] < '0' || in[pos] > '9')) return false;
    value.kind = 2;
    while (pos < in.size() && std::string_view("+-.eE0123456789").find(in[pos]) != std::string_view::npos) {
      value.text += in[pos++];
    }
    return true;
  }
};

// ---- strict RFC 8259 ----

struct StrictReader {
  std::string_view in;
  std::size_t pos = 0;
  // Counts nesting so that recursion through Value stops at 64 levels.
  int depth = 0;

  void Skip() {
    while (pos < in.size() && IsJsonSpace(in[pos])) ++pos;
  }
  bool String(std::string* out) {
    if (pos >= in.size() || in[pos] != '"') return false;
    ++pos;
    for (;;) {
      if (pos >= in.size()) return false;
      const auto c = static_cast<unsigned char>(in[pos++]);
      if (c == '"') return true;
      // RFC 8259 forbids raw bytes below 0x20 inside a string.
      if (c < 0x20) return false;
      if (c != '\\') {
        if (out) *out += static_cast<char>(c);
        continue;
      }
      if (pos >= in.size()) return false;
      const char e = in[pos++];
      char plain = 0;
      switch (e) {
        case '"': case '/': case '\\': plain = e; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          if (in.size() - pos < 4) return false;
          std::uint32_t unit = 0;
          for (int i = 0; i < 4; ++i) {
            const int d = HexDigit(in[pos + i]);
            if (d < 0) return false;
            unit = unit * 16 + static_cast<std::uint32_t>(d);
          }
          pos += 4;
          if (out) AppendCodePoint(*out, unit);
          continue;
        }
        default: return false;
      }
      if (out) *out += plain;
    }
  }
  bool Digits() {
    const std::size_t start = pos;
    while (pos < in.size() && in[pos] >= '0' && in[pos] <= '9') ++pos;
    return pos > start;
  }
  bool Number() {
    if (pos < in.size() && in[pos] == '-') ++pos;
    // After a leading '0' no further digit is consumed, so in "01" the "1" is left over and the
    // whole text then fails.
    if (pos < in.size() && in[pos] == '0') {
      ++pos;
    } else if (!Digits()) {
      return false;
    }
    if (pos < in.size() && in[pos] == '.') {
      ++pos;
      if (!Digits()) return false;
    }
    if (pos < in.size() && (in[pos] == 'e' || in[pos] == 'E')) {
      ++pos;
      if (pos < in.size() && (in[pos] == '+' || in[pos] == '-')) ++pos;
      if (!Digits()) return false;
    }
    return true;
  }
  bool Value() {
    // Refuses input nested more than 64 levels deep.
    if (++depth > 64) return false;
    Skip();
    if (pos >= in.size()) return false;
    bool ok = false;
    const char c = in[pos];
    if (c == '{') {
      ++pos;
      Skip();
      if (pos < in.size() && in[pos] == '}') {
        ++pos;
        ok = true;
      } else {
        for (;;) {
          Skip();
          if (!String(nullptr)) break;
          Skip();
          if (pos >= in.size() || in[pos++] != ':') break;
          if (!Value()) break;
          Skip();
          if (pos >= in.size()) break;
          if (in[pos] == '}') { ++pos; ok = true; break; }
          if (in[pos++] != ',') break;
        }
      }
    } else if (c == '[') {
      ++pos;
      Skip();
      if (pos < in.size() && in[pos] == ']') {
        ++pos;
        ok = true;
      } else {
        for (;;) {
          if (!Value()) break;
          Skip();
          if (pos >= in.size()) break;
          if (in[pos] == ']') { ++pos; ok = true; break; }
          if (in[pos++] != ',') break;
        }
      }
    } else if (c == '"') {
      ok = String(nullptr);
    } else if (in.substr(pos, 4) == "true" || in.substr(pos, 4) == "null") {
      pos += 4;
      ok = true;
    } else if (in.substr(pos, 5) == "false") {
      pos += 5;
      ok = true;
    } else {
      ok = Number();
    }
    --depth;
    return ok;
  }
};

}  // namespace

// Collects 6 bits per alphabet byte and emits a byte whenever 8 or more are pending. For "TQ==",
// T=19 and Q=16 give (19<<6)|16 = 1232 with 12 bits pending; shifting right by 4 gives 77 ('M'),
// and the 4 leftover bits are dropped. High bits shifting out of the 32-bit word do no harm,
// because only the low bits are read.
std::optional<std::string> ReferenceBase64Decode(std::string_view text) {
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  int fills = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '=') {
      ++fills;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    const int digit = Base64Digit(c);
    // Once any '=' has been seen, any later alphabet byte is refused, but blanks after it are
    // still skipped.
    if (digit < 0 || fills > 0) return std::nullopt;
    bits = (bits << 6) | static_cast<std::uint32_t>(digit);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out += static_cast<char>((bits >> pending) & 0xFF);
    }
  }
  // Only the count of '=' is checked against two, not whether it fits the length, so "TQ=" decodes
  // as well.
  if (fills > 2) return std::nullopt;
  return out;
}

std::string ReferenceBase64Encode(std::string_view bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    // n is the number of real bytes in this group (1 to 3), and the missing ones are read as zero.
    const std::size_t n = bytes.size() - i < 3 ? bytes.size() - i : 3;
    std::uint32_t group = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      group = (group << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group with n real bytes gives n+1 digits padded with '='; the single byte 'M' (77) gives
      // "TQ==".
      out += k <= n ? kAlphabet[(group >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

std::optional<ReferenceObject> ReferenceParseObject(std::string_view bytes) {
  FlatReader r{bytes};
  ReferenceObject object;
  r.Skip();
  if (r.pos >= bytes.size() || bytes[r.pos] != '{') return std::nullopt;
  ++r.pos;
  r.Skip();
  // "{}" gives an empty object.
  if (r.pos < bytes.size() && bytes[r.pos] == '}') return object;
  for (;;) {
    r.Skip();
    std::string name;
    if (!r.String(name)) return std::nullopt;
    r.Skip();
    if (r.pos >= bytes.size() || bytes[r.pos] != ':') return std::nullopt;
    ++r.pos;
    r.Skip();
    ReferenceValue value;
    if (!r.Value(value)) return std::nullopt;
    // If a name repeats, the later value replaces the earlier one.
    object[name] = value;
    r.Skip();
    if (r.pos >= bytes.size()) return std::nullopt;
    // Bytes after the closing '}' are not examined.
    if (bytes[r.pos] == '}') return object;
    if (bytes[r.pos] != ',') return std::nullopt;
    ++r.pos;
  }
}

std::string ReferenceFieldText(const ReferenceObject& object, const std::string& name) {
  const auto found = object.find(name);
  if (found == object.end()) return "";
  // A null member (kind 0) and a missing member both read as "".
  switch (found->second.kind) {
    case 1: return found->second.boolValue ? "True" : "False";
    case 2:
    case 3: return found->second.text;
    default: return "";
  }
}

bool StrictJsonIsValid(std::string_view text, std::string* decodedString) {
  StrictReader r{text};
  r.Skip();
  // With decodedString, a text that starts with a quote is read only as one string, so that its
  // decoded bytes can be returned.
  if (decodedString && r.pos < text.size() && text[r.pos] == '"') {
    decodedString->clear();
    if (!r.String(decodedString)) return false;
  } else if (!r.Value()) {
    return false;
  }
  r.Skip();
  // Trailing JSON whitespace is allowed, but any other byte after the value makes the text
  // invalid.
  return r.pos == text.size();
}

}  // namespace quorvel::fuzz
