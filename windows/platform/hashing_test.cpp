/*
 * Checks SHA-256 against known digests, feeding each input to Append in pieces of several sizes so
 * the digest is shown not to depend on how the input is split. It also checks that
 * GetValueAndReset starts the hash over, and that unknown algorithms and null buffers raise
 * hresult_error.
 */
#include "platform/hashing.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/crypto.h"

using namespace plat;

namespace {

// The size comes from the string rather than from a terminating NUL, so embedded zero bytes such
// as those of the last check are kept.
IBuffer BufferOf(const std::string& bytes) {
  return CryptographicBuffer::CreateFromByteArray(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// The last piece is shorter when pieceSize does not divide the size: 1 000 000 bytes in pieces of
// 262144 give three whole pieces and one of 213 568. Empty input makes no Append call at all.
std::string Sha256Hex(const std::string& bytes, size_t pieceSize) {
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  for (size_t at = 0; at < bytes.size(); at += pieceSize) hash.Append(BufferOf(bytes.substr(at, pieceSize)));
  return to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset()));
}

}  // namespace

// The first four answers are the FIPS 180-2 examples (Appendix B and the million "a"); all of
// them were checked with `sha256sum`.
TEST(Sha256, KnownAnswersWhateverPiecesTheInputArrivesIn) {
  std::string bytes256k;
  for (int i = 0; i < 1000; ++i)
    for (int b = 0; b < 256; ++b) bytes256k += static_cast<char>(b);
  struct Case {
    const char* label;
    std::string input;
    const char* digest;
  } cases[] = {
      {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"million a", std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
      {"55 a: padding fits", std::string(55, 'a'), "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
      {"64 a: one whole block", std::string(64, 'a'), "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
      {"every byte value", bytes256k, "b57b64b198d5d59ce5a22a9b9f25e72a7d081476d432051aa923f3dbebb90934"},
  };
  for (auto& c : cases) {
    // 63 and 64 sit just under and exactly at SHA-256's 64-byte block, so pieces end either inside
    // a block or on its edge.
    for (size_t piece : {size_t{1}, size_t{63}, size_t{64}, size_t{262144}}) {
      SCOPED_TRACE(std::string(c.label) + ", pieces of " + std::to_string(piece));
      // Skips one-byte pieces for the two inputs over 100 000 bytes, which would otherwise take 1
      // 000 000 and 256 000 Append calls.
      if (piece == 1 && c.input.size() > 100000) continue;
      EXPECT_EQ(Sha256Hex(c.input, piece), c.digest);
    }
  }
}

TEST(Sha256, GetValueAndResetStartsTheHashAgain) {
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  hash.Append(BufferOf("abc"));
  // The digest of "abc" is dropped here; the next digest must be that of no input at all.
  hash.GetValueAndReset();
  EXPECT_EQ(to_string(CryptographicBuffer::EncodeToHexString(hash.GetValueAndReset())),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Sha256, RefusesUnknownAlgorithmsAndNullBuffers) {
  EXPECT_THROW(HashAlgorithmProvider::OpenAlgorithm(L"MD5"), hresult_error);
  auto hash = HashAlgorithmProvider::OpenAlgorithm(HashAlgorithmNames::Sha256()).CreateHash();
  EXPECT_THROW(hash.Append(IBuffer()), hresult_error);
  EXPECT_THROW(CryptographicBuffer::EncodeToHexString(IBuffer()), hresult_error);
  EXPECT_EQ(CryptographicBuffer::EncodeToHexString(BufferOf(std::string("\x00\x0f\xa0\xff", 4))), L"000fa0ff");
}
