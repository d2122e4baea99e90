#pragma once
// What the speech engine is handed: espeak-ng reads past its buffers on some texts (control
// characters, texts of many KB), so a text is cleaned and cut before it reaches the engine.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace plat::speechworker {

// The most bytes one espeak-ng call gets: a few sentences, far below the texts that made it
// read past its buffers.
inline constexpr size_t kMostPieceBytes = 1000;

// `text` (UTF-8, any bytes) as the engine may read it: NUL, the C0 controls other than tab, LF
// and CR, DEL and the C1 controls become spaces, and so does every byte of a sequence that is not
// valid UTF-8 (an overlong form, a surrogate, a code point past U+10FFFF, a cut sequence). Valid
// code points are kept as they are; the result has as many bytes as `text`.
std::string PrepareSpeechText(std::string_view text);

// `text` (prepared) cut into pieces of at most `most` bytes (at least 4) that follow each other
// and together are `text`: each piece ends after the last sentence end in its reach (".", "!",
// "?" or a line end, with the blanks after it), else after the last clause end (",", ";", ":"
// and its blanks), else after the last blank, else at the last code point boundary.
std::vector<std::string_view> SpeechPieces(std::string_view text, size_t most = kMostPieceBytes);

}  // namespace plat::speechworker
