#include "platform/speechworker/speech_text.h"

#include <algorithm>
#include <cstdint>

namespace plat::speechworker {

namespace {

// The length of the valid UTF-8 sequence at `at`, or 0 when none starts there.
size_t ValidSequence(std::string_view text, size_t at) {
  const auto byte = [&](size_t i) { return static_cast<uint8_t>(text[i]); };
  const uint8_t lead = byte(at);
  if (lead < 0x80) return 1;
  size_t length;
  uint8_t low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - at < length) return 0;
  if (byte(at + 1) < low || byte(at + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
  return length;
}

bool Blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool LineEnd(char c) { return c == '\n' || c == '\r'; }
bool SentenceEnd(char c) { return c == '.' || c == '!' || c == '?'; }
bool ClauseEnd(char c) { return c == ',' || c == ';' || c == ':'; }

}  // namespace

std::string PrepareSpeechText(std::string_view text) {
  std::string prepared(text);
  for (size_t at = 0; at < prepared.size();) {
    const size_t length = ValidSequence(prepared, at);
    const auto lead = static_cast<uint8_t>(prepared[at]);
    if (length == 0) {
      prepared[at++] = ' ';
    } else if (length == 1) {
      if ((lead < 0x20 && lead != '\t' && lead != '\n' && lead != '\r') || lead == 0x7F) prepared[at] = ' ';
      ++at;
    } else if (length == 2 && lead == 0xC2 && static_cast<uint8_t>(prepared[at + 1]) <= 0x9F) {
      prepared[at] = prepared[at + 1] = ' ';  // U+0080 to U+009F
      at += 2;
    } else {
      at += length;
    }
  }
  return prepared;
}

std::vector<std::string_view> SpeechPieces(std::string_view text, size_t most) {
  most = std::max<size_t>(most, 4);
  std::vector<std::string_view> pieces;
  while (!text.empty()) {
    size_t cut = text.size();
    if (cut > most) {
      // The last end of each kind within reach, cut after the blanks that follow it. `text` is
      // longer than `most` here, so text[i + 1] exists.
      size_t sentence = 0, clause = 0, blank = 0;
      for (size_t i = 0; i < most; ++i) {
        const char c = text[i];
        size_t* end = LineEnd(c)                                   ? &sentence
                      : SentenceEnd(c) && Blank(text[i + 1])       ? &sentence
                      : ClauseEnd(c) && Blank(text[i + 1])         ? &clause
                      : Blank(c)                                   ? &blank
                                                                   : nullptr;
        if (!end) continue;
        size_t after = i + 1;
        while (after < most && Blank(text[after])) ++after;
        *end = after;
      }
      cut = sentence ? sentence : clause ? clause : blank;
      if (!cut) {
        cut = most;
        while (cut > 0 && (static_cast<uint8_t>(text[cut]) & 0xC0) == 0x80) --cut;
        if (cut == 0) cut = most;  // not UTF-8 after all: any cut will do
      }
    }
    pieces.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  return pieces;
}

}  // namespace plat::speechworker
