#pragma once
// Text at the platform seam. Module code works in wide text, which stands for the platform's
// UTF-16 strings; JavaScript values and files carry UTF-8. On this stand-in wchar_t is 32 bits
// and each wchar_t holds one code point.
#include <string>
#include <string_view>

namespace plat {

using hstring = std::wstring;

// Never throws on bad input: each maximal ill-formed UTF-8 subsequence (a stray byte, or a
// sequence cut short) becomes one U+FFFD, the replacement the Unicode standard recommends.
hstring to_hstring(std::string_view utf8);

// A high surrogate directly followed by a low one is read as the pair it encodes, so text that
// was put together as UTF-16 code units converts too. Any other surrogate, and any value that
// is not a Unicode code point, becomes U+FFFD.
std::string to_string(std::wstring_view text);

}  // namespace plat
