/*
 * Checks the text helpers: trimming of blanks, tabs, CR and LF, uppercasing of ASCII letters only,
 * the UTF-8 message text of a Windows error code looked up in the standin world's systemMessages
 * table with its fixed fallback, and UTF-8 to UTF-16 conversion both ways.
 */
#include "TextHelpers.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "StandIn.h"

namespace quorvel::printer {
namespace {

TEST(TrimWhitespace, RemovesBlanksTabsCrLfAtBothEnds) {
  EXPECT_EQ(TrimWhitespace(u""), u"");
  EXPECT_EQ(TrimWhitespace(u" \t\r\n"), u"");
  EXPECT_EQ(TrimWhitespace(u"\r\n a b\t\r\n"), u"a b");
  // A vertical tab is not among the trimmed characters, so it stays at both ends.
  EXPECT_EQ(TrimWhitespace(u"\va\v"), u"\va\v");
  EXPECT_EQ(TrimWhitespace(u"x"), u"x");
}

TEST(UpperAsciiLetters, OnlyAToZ) { EXPECT_EQ(UpperAsciiLetters(u"az\u00e9_09{"), u"AZ\u00e9_09{"); }

TEST(WindowsErrorMessage, TrimsTheSystemText) {
  standin::TheWorld().systemMessages[5] = u"Access denied.\r\n";
  EXPECT_EQ(WindowsErrorMessage(5), "Access denied.");
  standin::TheWorld().systemMessages[6] = u"Caf\u00e9 \r\n";
  // The UTF-16 message is trimmed of its blank and CR LF and then converted to UTF-8, so the
  // accented letter becomes the two bytes C3 A9.
  EXPECT_EQ(WindowsErrorMessage(6), "Caf\xC3\xA9");
}

TEST(WindowsErrorMessage, CodeWithoutTextGivesTheFixedForm) {
  EXPECT_EQ(WindowsErrorMessage(4321), "Error de Windows 4321.");
  EXPECT_EQ(WindowsErrorMessage(0xFFFFFFFFu), "Error de Windows 4294967295.");
  // A message that trims to nothing is treated as no message and gives the fixed form.
  standin::TheWorld().systemMessages[7] = u" \r\n";
  EXPECT_EQ(WindowsErrorMessage(7), "Error de Windows 7.");
}

TEST(ThrowWindowsError, CarriesTheMessage) {
  try {
    ThrowWindowsError(1801);
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Error de Windows 1801.");
  }
}

TEST(Utf8ToWide, EmptyStaysEmptyAndTextRoundTrips) {
  EXPECT_EQ(Utf8ToWide(""), u"");
  EXPECT_EQ(WideToUtf8(u""), "");
  EXPECT_EQ(Utf8ToWide("Caf\xC3\xA9 \xF0\x9F\x98\x80"), u"Caf\u00e9 \U0001F600");
  EXPECT_EQ(WideToUtf8(u"Caf\u00e9 \U0001F600"), "Caf\xC3\xA9 \xF0\x9F\x98\x80");
  // An embedded NUL is converted as a character, not taken as the end of the text.
  EXPECT_EQ(Utf8ToWide(std::string_view("a\0b", 3)), std::u16string(u"a\0b", 3));
}

}  // namespace
}  // namespace quorvel::printer
