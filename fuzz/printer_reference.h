// Plain reference versions of the printer helper's codecs, written straight from their rules
// without the helper's in-place tricks, and a strict JSON checker for its answers. The fuzz
// targets compare the helper with these.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::fuzz {

// The lenient decoder: skips blank, tab, LF and CR; counts "="; nothing of the alphabet after an
// "="; at most two "="; leftover bits dropped. nullopt where the helper refuses.
std::optional<std::string> ReferenceBase64Decode(std::string_view text);
std::string ReferenceBase64Encode(std::string_view bytes);

struct ReferenceValue {
  int kind = 0;  // 0 null, 1 bool, 2 number, 3 string
  std::string text;
  bool boolValue = false;
  bool operator==(const ReferenceValue&) const = default;
};
using ReferenceObject = std::map<std::string, ReferenceValue>;
// The flat object grammar; nullopt where the helper refuses.
std::optional<ReferenceObject> ReferenceParseObject(std::string_view bytes);
// A member as text, as the helper reads it ("True"/"False" for booleans, "" for null or missing).
std::string ReferenceFieldText(const ReferenceObject& object, const std::string& name);

// RFC 8259 grammar checked strictly (no trailing bytes, no raw control bytes in strings, valid
// escapes and numbers); bytes of 0x80 and above inside strings are taken as they are, since the
// helper copies request bytes into its texts unvalidated. On success `decodedString` holds the
// decoded bytes when the whole text is one string.
bool StrictJsonIsValid(std::string_view text, std::string* decodedString = nullptr);

}  // namespace quorvel::fuzz
