/*
 * Checks CryptographicBuffer's base64 and UTF-8 conversions against the rules in its header.
 * Base64 is tested with the standard test vectors, with a round trip of every byte value at each
 * length remainder, and with rejection of malformed text and null buffers with E_INVALIDARG. UTF-8
 * is tested both ways, with ill-formed byte sequences failing. The Bytes and Text helpers copy
 * between narrow strings and buffers byte for byte.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"
#include "platform/testing/errors.h"

using namespace plat;
using plat::testing::CodeOf;

namespace {

// Copies the characters without a terminator, so empty text gives an empty buffer.
IBuffer Bytes(std::string_view text) {
  return CryptographicBuffer::CreateFromByteArray(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::string Text(const IBuffer& buffer) { return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.Length()); }

}  // namespace

// The test vectors of RFC 4648, section 10.
TEST(Base64, EncodesAndDecodesTheRfc4648Vectors) {
  struct Case {
    const char* bytes;
    const wchar_t* base64;
  } cases[] = {{"", L""},           {"f", L"Zg=="},         {"fo", L"Zm8="},        {"foo", L"Zm9v"},
               {"foob", L"Zm9vYg=="}, {"fooba", L"Zm9vYmE="}, {"foobar", L"Zm9vYmFy"}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(CryptographicBuffer::EncodeToBase64String(Bytes(c.bytes)), c.base64);
    EXPECT_EQ(Text(CryptographicBuffer::DecodeFromBase64String(c.base64)), c.bytes);
  }
}

TEST(Base64, EveryByteValueSurvivesARoundTripAndUsesTheStandardAlphabet) {
  std::vector<uint8_t> all;
  // Three rounds of 0 to 255, each shifted by the round number with wraparound in the byte cast,
  // give 768 bytes covering every value.
  for (int round = 0; round < 3; ++round)
    for (int b = 0; b < 256; ++b) all.push_back(static_cast<uint8_t>(b + round));
  // Lengths 768, 767 and 766 leave remainders 0, 2 and 1 modulo 3, so the encoder runs its
  // no-padding, single "=" and "==" paths.
  for (size_t size : {all.size(), all.size() - 1, all.size() - 2}) {
    SCOPED_TRACE(size);
    std::span<const uint8_t> bytes(all.data(), size);
    auto text = CryptographicBuffer::EncodeToBase64String(CryptographicBuffer::CreateFromByteArray(bytes));
    // Four characters per started 3-byte group; all three lengths give (size + 2) / 3 = 256
    // groups, so 1024 characters.
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4);
    EXPECT_EQ(text.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::wstring::npos);
    std::vector<uint8_t> back;
    CryptographicBuffer::CopyToByteArray(CryptographicBuffer::DecodeFromBase64String(text), back);
    EXPECT_EQ(back, std::vector<uint8_t>(bytes.begin(), bytes.end()));
  }
  // 0xFB 0xFF splits into the 6-bit values 62, 63 and 60 plus a padding "=", so this checks the
  // last two alphabet characters.
  EXPECT_EQ(CryptographicBuffer::EncodeToBase64String(Bytes("\xfb\xff")), L"+/8=");
}

TEST(Base64, TextThatIsNotBase64Fails) {
  // The cases cover a length that is not a multiple of 4, misplaced or excess padding, whitespace,
  // URL-safe characters, non-ASCII text and data after padding.
  const wchar_t* cases[] = {L"Zg",       L"Zg=",      L"Zm9vY",   L"Z===",     L"Zg==Zg==", L"Zm=v",
                            L"Zm9v\n",   L"Zm 9v",    L"Zm9v-_",  L"\u00e9AAA", L"====",     L"Zg=A"};
  for (auto* text : cases) {
    SCOPED_TRACE(::testing::PrintToString(plat::to_string(text)));
    EXPECT_EQ(CodeOf([&] { CryptographicBuffer::DecodeFromBase64String(text); }), E_INVALIDARG);
  }
  // The encoder rejects a null buffer with the same code as bad text.
  EXPECT_EQ(CodeOf([] { CryptographicBuffer::EncodeToBase64String(IBuffer()); }), E_INVALIDARG);
}

TEST(Utf8, TextConvertsBothWaysAndIllFormedBytesFail) {
  // The text mixes ASCII with 2-byte (ñ, ú), 3-byte (€) and 4-byte UTF-8 characters, the last
  // stored as a surrogate pair.
  const std::wstring text = L"Cuenta \u00f1and\u00fa \u20ac \U0001F37D";
  auto buffer = CryptographicBuffer::ConvertStringToBinary(text, BinaryStringEncoding::Utf8);
  EXPECT_EQ(Text(buffer), "Cuenta \xc3\xb1" "and\xc3\xba \xe2\x82\xac \xf0\x9f\x8d\xbd");
  EXPECT_EQ(CryptographicBuffer::ConvertBinaryToString(BinaryStringEncoding::Utf8, buffer), text);
  // An encoded U+FFFD is well formed and decodes as itself; it is not taken as an error marker.
  EXPECT_EQ(CryptographicBuffer::ConvertBinaryToString(BinaryStringEncoding::Utf8, Bytes("\xef\xbf\xbd")), L"\ufffd");

  // The bad inputs are an invalid lead byte, a sequence cut off at the end, an overlong encoding
  // of "/" and an encoded surrogate.
  for (const char* bad : {"\xff", "abc\xc3", "\xc0\xaf", "\xed\xa0\x80"}) {
    SCOPED_TRACE(::testing::PrintToString(std::string(bad)));
    EXPECT_EQ(CodeOf([&] { CryptographicBuffer::ConvertBinaryToString(BinaryStringEncoding::Utf8, Bytes(bad)); }),
              HRESULT_ERROR_NO_UNICODE_TRANSLATION);
  }
}
