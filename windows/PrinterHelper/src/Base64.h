// Base64 of the printer helper: a lenient decoder and the standard encoder (RFC 4648 alphabet,
// "=" padding, no line breaks).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quorvel::printer {

// Throws std::runtime_error("El pedido no es base64 valido.") on a byte outside the alphabet and
// the skipped white space (blank, tab, LF, CR), an alphabet byte after "=", or more than two "=".
// Leftover bits are dropped; the length need not be a multiple of 4.
std::string Base64Decode(std::string_view text);

// The same decoder writing over its own input (the output is never longer than the input and
// never overtakes it); returns the number of decoded bytes at the front of `data`.
std::size_t Base64DecodeInPlace(char* data, std::size_t size);

std::string Base64Encode(std::string_view bytes);

}  // namespace quorvel::printer
