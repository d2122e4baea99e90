// Text helpers of the printer helper: UTF-8/UTF-16 conversion, trimming, upper-casing, and the
// text of a Windows error code.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvel::printer {

// The system's conversion (invalid input becomes U+FFFD); empty input or output gives "".
std::u16string Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::u16string_view text);

// Removes leading and trailing blank, tab, CR and LF.
std::u16string TrimWhitespace(std::u16string_view text);

// Upper-cases a-z only.
std::u16string UpperAsciiLetters(std::u16string_view text);

// The system's message for the code, trimmed, in UTF-8; "Error de Windows <code>." without one.
std::string WindowsErrorMessage(std::uint32_t code);
[[noreturn]] void ThrowWindowsError(std::uint32_t code);

}  // namespace quorvel::printer
