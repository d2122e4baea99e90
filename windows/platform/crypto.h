#pragma once
// Cryptographic buffer conversions: base64 (standard alphabet, "=" padding) and UTF-8 text to
// and from buffers. Every call completes at once on the calling thread.
#include <cstdint>
#include <span>
#include <vector>

#include "platform/storage.h"
#include "platform/text.h"

namespace plat {

enum class BinaryStringEncoding { Utf8 = 0 };

namespace CryptographicBuffer {

// A null buffer raises E_INVALIDARG.
hstring EncodeToBase64String(const IBuffer& buffer);
// Text of whole 4-character groups from the standard alphabet, "=" only as the padding of the
// last group, decodes; anything else (blanks and line breaks included) raises E_INVALIDARG.
// Empty text gives an empty buffer.
IBuffer DecodeFromBase64String(const hstring& value);

// The text as UTF-8 bytes; a lone surrogate becomes U+FFFD.
IBuffer ConvertStringToBinary(const hstring& value, BinaryStringEncoding encoding);
// Bytes that are not well-formed UTF-8 raise 0x80070459 (no mapping for the character).
hstring ConvertBinaryToString(BinaryStringEncoding encoding, const IBuffer& buffer);

IBuffer CreateFromByteArray(std::span<const uint8_t> value);
void CopyToByteArray(const IBuffer& buffer, std::vector<uint8_t>& value);

}  // namespace CryptographicBuffer

constexpr HRESULT HRESULT_ERROR_NO_UNICODE_TRANSLATION = static_cast<HRESULT>(0x80070459);

}  // namespace plat
