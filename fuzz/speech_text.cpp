// Any text through the speech worker's preparation into the real espeak-ng, as the worker runs
// it (the Spanish voice, the fastest rate). Properties of the preparation, checked on each input:
// - the prepared text has as many bytes as the input, is valid UTF-8 (checked independently
//   here), holds no NUL, no C0 control but tab, LF and CR, no DEL and no C1 control, and keeps
//   every byte of a valid code point that is not such a control;
// - the pieces follow each other, together are the prepared text, each at most
//   kMostPieceBytes, and none starts inside a code point.
// espeak-ng must then speak it to its end: a crash or a failed synthesis is a finding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/speechworker/speech_text.h"
#include "platform/speechworker/synthesis.h"

namespace sw = plat::speechworker;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when none starts there.
std::size_t CodePoint(std::string_view s, std::size_t at, std::uint32_t& cp) {
  const auto c = static_cast<unsigned char>(s[at]);
  const std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[at + k]);
    if ((d >> 6) != 2) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool Control(std::uint32_t cp) { return (cp < 0x20 && cp != '\t' && cp != '\n' && cp != '\r') || (cp >= 0x7F && cp <= 0x9F); }

void CheckPrepared(std::string_view input, const std::string& prepared) {
  if (prepared.size() != input.size()) Fail("the prepared text changed length");
  for (std::size_t at = 0; at < prepared.size();) {
    std::uint32_t cp = 0;
    const std::size_t n = CodePoint(prepared, at, cp);
    if (n == 0) Fail("the prepared text is not valid UTF-8");
    if (Control(cp)) Fail("a control character reached the engine");
    std::uint32_t original = 0;
    if (CodePoint(input, at, original) == n && !Control(original) && input.substr(at, n) != prepared.substr(at, n))
      Fail("a valid code point was changed");
    at += n;
  }
}

void CheckPieces(const std::string& prepared) {
  std::size_t at = 0;
  for (std::string_view piece : sw::SpeechPieces(prepared)) {
    if (piece.empty() || piece.size() > sw::kMostPieceBytes) Fail("a piece is empty or too long");
    if (piece.data() != prepared.data() + at) Fail("the pieces do not follow each other");
    if ((static_cast<unsigned char>(piece[0]) & 0xC0) == 0x80) Fail("a piece starts inside a code point");
    at += piece.size();
  }
  if (at != prepared.size()) Fail("the pieces are not the whole text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool started = [] { return sw::StartEngine() > 0 && sw::SetVoice("roa/es"); }();
  if (!started) Fail("espeak-ng could not start with its Spanish voice");
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string prepared = sw::PrepareSpeechText(input);
  CheckPrepared(input, prepared);
  CheckPieces(prepared);
  const sw::Spoken spoken = sw::SpeakText(input, 450, [](const short*, int) { return true; });
  if (spoken != sw::Spoken::Done) Fail("espeak-ng did not speak the text to its end");
  return 0;
}
