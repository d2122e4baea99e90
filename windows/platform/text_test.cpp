#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace plat {
namespace {

using namespace std::string_view_literals;

// Hex-escaped so the answers do not depend on the compiler's source encoding. Encodings of
// the RFC 3629 section 7 examples as given there; the rest are the code points' encodings from
// the Unicode code charts.
struct WellFormedCase {
  const char* name;
  std::string_view utf8;
  std::wstring_view wide;
};

const WellFormedCase kWellFormed[] = {
    {"empty", ""sv, L""sv},
    {"ASCII", "Mesa 4"sv, L"Mesa 4"sv},
    {"embedded NUL", "a\0b"sv, L"a\0b"sv},
    {"Spanish accent", "est\xC3\xA1"sv, L"est\u00E1"sv},
    {"enye", "\xC3\xB1"sv, L"\u00F1"sv},
    {"euro sign", "\xE2\x82\xAC"sv, L"\u20AC"sv},
    {"4-byte emoji", "\xF0\x9F\x98\x80"sv, L"\U0001F600"sv},
    {"RFC 3629 A-not-identical-alpha", "A\xE2\x89\xA2\xCE\x91."sv, L"A\u2262\u0391."sv},
    {"RFC 3629 Japanese", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E"sv, L"\u65E5\u672C\u8A9E"sv},
    {"RFC 3629 U+233B4", "\xF0\xA3\x8E\xB4"sv, L"\U000233B4"sv},
    {"last 1-byte", "\x7F"sv, L"\u007F"sv},
    {"first 2-byte", "\xC2\x80"sv, L"\u0080"sv},
    {"last 2-byte", "\xDF\xBF"sv, L"\u07FF"sv},
    {"first 3-byte", "\xE0\xA0\x80"sv, L"\u0800"sv},
    {"below surrogates", "\xED\x9F\xBF"sv, L"\uD7FF"sv},
    {"above surrogates", "\xEE\x80\x80"sv, L"\uE000"sv},
    {"last 3-byte", "\xEF\xBF\xBF"sv, L"\uFFFF"sv},
    {"first 4-byte", "\xF0\x90\x80\x80"sv, L"\U00010000"sv},
    {"last code point", "\xF4\x8F\xBF\xBF"sv, L"\U0010FFFF"sv},
};

TEST(TextTest, WellFormedTextConvertsBothWays) {
  for (const auto& c : kWellFormed) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hstring(c.utf8), c.wide);
    EXPECT_EQ(to_string(c.wide), c.utf8);
  }
}

TEST(TextTest, EveryCodePointSurvivesARoundTrip) {
  hstring all;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp < 0xD800 || cp > 0xDFFF) all += static_cast<wchar_t>(cp);
  }
  const std::string utf8 = to_string(all);
  // Bytes per code point by range: 1 below U+0080, 2 below U+0800, 3 below U+10000, else 4.
  const size_t expectedBytes = 0x80 * 1 + (0x800 - 0x80) * 2 + (0x10000 - 0x800 - 0x800) * 3 +
                               (0x110000 - 0x10000) * 4;
  EXPECT_EQ(utf8.size(), expectedBytes);
  EXPECT_TRUE(to_hstring(utf8) == all);
}

// "Maximal subpart" replacement: each stray byte, and each sequence that starts well but is cut
// short, is one U+FFFD; the byte that cuts it short is read afresh.
TEST(TextTest, IllFormedUtf8BecomesReplacementCharacters) {
  struct Case {
    const char* name;
    std::string_view utf8;
    std::wstring_view wide;
  };
  const Case cases[] = {
      {"stray continuation byte", "\x80"sv, L"\uFFFD"sv},
      {"lead byte at the end", "ab\xC3"sv, L"ab\uFFFD"sv},
      {"3-byte sequence cut short", "\xE2\x82"sv, L"\uFFFD"sv},
      {"cut short by ASCII", "\xE2\x82" "A"sv, L"\uFFFDA"sv},
      {"cut short by a new sequence", "\xE2\x82\xC3\xB1"sv, L"\uFFFD\u00F1"sv},
      {"overlong 2-byte", "\xC0\xAF"sv, L"\uFFFD\uFFFD"sv},
      {"overlong 3-byte", "\xE0\x80\xAF"sv, L"\uFFFD\uFFFD\uFFFD"sv},
      {"encoded surrogate", "\xED\xA0\x80"sv, L"\uFFFD\uFFFD\uFFFD"sv},
      {"above U+10FFFF", "\xF4\x90\x80\x80"sv, L"\uFFFD\uFFFD\uFFFD\uFFFD"sv},
      {"F5 lead byte", "\xF5\x80"sv, L"\uFFFD\uFFFD"sv},
      {"FE FF", "\xFE\xFF"sv, L"\uFFFD\uFFFD"sv},
      {"valid text after a bad byte", "\xFF" "est\xC3\xA1"sv, L"\uFFFDest\u00E1"sv},
      // The worked example of The Unicode Standard, chapter 3, "U+FFFD Substitution of Maximal
      // Subparts".
      {"Unicode worked example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64"sv,
       L"a\uFFFD\uFFFD\uFFFDb\uFFFDc\uFFFD\uFFFDd"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_hstring(c.utf8), c.wide);
  }
}

TEST(TextTest, WideTextPairsSurrogatesAndReplacesWhatIsNoCodePoint) {
  constexpr wchar_t kNegative[] = {static_cast<wchar_t>(-1), 0};
  struct Case {
    const char* name;
    std::wstring_view wide;
    std::string_view utf8;
  };
  const Case cases[] = {
      {"surrogate pair", L"\xD83D\xDE00"sv, "\xF0\x9F\x98\x80"sv},
      {"lone high surrogate", L"\xD800"sv, "\xEF\xBF\xBD"sv},
      {"lone low surrogate", L"\xDC00"sv, "\xEF\xBF\xBD"sv},
      {"high surrogate before ASCII", L"\xD800" L"A"sv, "\xEF\xBF\xBD" "A"sv},
      {"pair in the wrong order", L"\xDE00\xD83D"sv, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
      {"high surrogate before a pair", L"\xD800\xD83D\xDE00"sv, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
      {"above U+10FFFF", L"\x110000"sv, "\xEF\xBF\xBD"sv},
      {"negative wchar_t", kNegative, "\xEF\xBF\xBD"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(to_string(c.wide), c.utf8);
  }
}

}  // namespace
}  // namespace plat
