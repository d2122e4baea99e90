/*
 * Wraps the system's UTF-8/UTF-16 conversion so that empty input never reaches the system call,
 * trims UTF-16 text, upper-cases ASCII letters, and turns a Windows error code into a UTF-8
 * message for a thrown RequestError. WindowsErrorMessage trims the system text before use and
 * falls back to a numbered Spanish text when the trimmed message or its conversion is empty.
 */
#include "TextHelpers.h"

#include <stdexcept>

#include "PrinterSystem.h"
#include "RequestError.h"

namespace quorvel::printer {

std::u16string Utf8ToWide(std::string_view text) {
  if (text.empty()) return {};
  return sys::Utf8ToUtf16(text);
}

std::string WideToUtf8(std::u16string_view text) {
  if (text.empty()) return {};
  return sys::Utf16ToUtf8(text);
}

std::u16string TrimWhitespace(std::u16string_view text) {
  constexpr std::u16string_view kWhitespace = u" \t\r\n";
  const std::size_t first = text.find_first_not_of(kWhitespace);
  if (first == std::u16string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(kWhitespace);
  // last is searched only after first was found, so last >= first; for u"  ab\n" first is 2, last
  // is 3 and the result is "ab".
  return std::u16string(text.substr(first, last - first + 1));
}

std::u16string UpperAsciiLetters(std::u16string_view text) {
  std::u16string upper(text);
  for (char16_t& c : upper) {
    if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - u'a' + u'A');
  }
  return upper;
}

std::string WindowsErrorMessage(std::uint32_t code) {
  const std::u16string message = TrimWhitespace(sys::SystemMessageText(code));
  if (!message.empty()) {
    std::string text = WideToUtf8(message);
    if (!text.empty()) return text;
  }
  return "Error de Windows " + std::to_string(code) + ".";
}

void ThrowWindowsError(std::uint32_t code) { throw RequestError(WindowsErrorMessage(code)); }

}  // namespace quorvel::printer
