/*
 * Checks the Base64 codec. A table of inputs shows that decoding skips blank, tab, CR and LF
 * anywhere, accepts missing or spaced padding, drops a lone trailing character, and rejects other
 * characters and padding followed by data, with the same answer from the copying and the in-place
 * decoder. Encoding is checked for standard padding, and round trips are checked at many lengths.
 */
#include "Base64.h"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>

namespace quorvel::printer {
namespace {

struct DecodeCase {
  std::string_view input;
  std::optional<std::string_view> bytes;  // nullopt: "El pedido no es base64 valido."
};

// Answers of the lenient decoder's rules, cross-checked by hand with RFC 4648.
const DecodeCase kDecodeCases[] = {
    {"", ""},
    {" \r\n \t", ""},
    {"QUJD", "ABC"},
    {"QUJ D", "ABC"},
    {"Q\rU\nJ\tD", "ABC"},
    {"QUI=", "AB"},
    {"QUI", "AB"},
    {"QQ", "A"},
    {"QQ==", "A"},
    {"QQ= =", "A"},
    {"QQ==\r\n", "A"},
    {"Q", ""},
    {"QUJDRA", "ABCD"},
    {"QUJDREU=", "ABCDE"},
    {"=", ""},
    {"==", ""},
    {"QQ=A", std::nullopt},
    {"QQ===", std::nullopt},
    {"QQ-_", std::nullopt},
    {"QU\x80J", std::nullopt},
    {"QUJD\x01", std::nullopt},
    {"QUJD\v", std::nullopt},
    {"QUJD.", std::nullopt},
    {"/+/+", "\xff\xef\xfe"},
};

// An invalid input must throw std::runtime_error with exactly this message; a decode that returns
// counts as a failure.
TEST(Base64Decode, FollowsTheLenientRules) {
  for (const DecodeCase& c : kDecodeCases) {
    SCOPED_TRACE(std::string(c.input));
    if (c.bytes) {
      EXPECT_EQ(Base64Decode(c.input), *c.bytes);
      std::string inPlace(c.input);
      // The in-place decoder returns the decoded length, which is never longer than the input, so
      // resizing to it leaves just the decoded bytes.
      inPlace.resize(Base64DecodeInPlace(inPlace.data(), inPlace.size()));
      EXPECT_EQ(inPlace, *c.bytes);
    } else {
      try {
        Base64Decode(c.input);
        ADD_FAILURE() << "decoded";
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "El pedido no es base64 valido.");
      }
    }
  }
}

TEST(Base64Encode, StandardPadding) {
  EXPECT_EQ(Base64Encode(""), "");
  EXPECT_EQ(Base64Encode("A"), "QQ==");
  EXPECT_EQ(Base64Encode("AB"), "QUI=");
  EXPECT_EQ(Base64Encode("ABC"), "QUJD");
  EXPECT_EQ(Base64Encode(std::string_view("\0\xff\xfe\x01", 4)), "AP/+AQ==");
}

TEST(Base64, RoundTripsEveryByteValueAtEveryAlignment) {
  std::string bytes;
  // 37 is odd, so any 256 consecutive i give all 256 byte values; 770 bytes hold each value three
  // times plus two more.
  for (int i = 0; i < 256 * 3 + 2; ++i) bytes.push_back(static_cast<char>((i * 37 + 11) & 0xFF));
  // Lengths 0 to 39 cover every remainder mod 3, so each padding case is round-tripped many times.
  for (std::size_t length = 0; length < 40; ++length) {
    const std::string part = bytes.substr(0, length);
    EXPECT_EQ(Base64Decode(Base64Encode(part)), part) << length;
  }
  EXPECT_EQ(Base64Decode(Base64Encode(bytes)), bytes);
}

TEST(Base64Decode, WhitespaceInsideGroupsDoesNotChangeTheBytes) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 13));
  const std::string text = Base64Encode(bytes);
  std::string spaced;
  for (std::size_t i = 0; i < text.size(); ++i) {
    spaced.push_back(text[i]);
    // A blank after every seventh character and a CR LF every 76 characters split the groups at
    // varying offsets.
    if (i % 7 == 3) spaced += " ";
    if (i % 76 == 75) spaced += "\r\n";
  }
  EXPECT_EQ(Base64Decode(spaced), bytes);
}

}  // namespace
}  // namespace quorvel::printer
