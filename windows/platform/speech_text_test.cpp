/*
 * Tests for PrepareSpeechText and SpeechPieces, each written as a table of named cases run under
 * SCOPED_TRACE, so a failing check names its case. The first test gives byte-level inputs and
 * expects a prepared text of the same length. The second compares cut pieces against exact
 * expected strings. The third builds three long texts and checks that the pieces with the default
 * bound stay in size, rejoin to the text and cut no code point.
 */
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/speechworker/speech_text.h"

using plat::speechworker::PrepareSpeechText;
using plat::speechworker::SpeechPieces;

TEST(SpeechText, ControlsNulAndBrokenUtf8BecomeSpacesAndEverythingElseStays) {
  using namespace std::string_literals;
  // Each case replaces every rejected byte with exactly one space, so `prepared` always has as
  // many bytes as `text`. Cases with embedded NULs use std::string literals, because a plain char
  // pointer would end the text at its first NUL.
  struct Case {
    const char* name;
    std::string text, prepared;
  } cases[] = {
      {"NUL inside and first", "hola\0 adios\0"s, "hola  adios "},
      {"C0 controls but tab and line ends", "a\x01\x08\x0b\x0c\x1b\x1f b\tc\nd\re", "a       b\tc\nd\re"},
      {"DEL", "hola\x7f", "hola "},
      {"C1: U+0080, U+0085, U+009F", "a\xc2\x80 b\xc2\x85 c\xc2\x9f", "a   b   c  "},
      {"U+00A0 and U+00A1 are text", "\xc2\xa0\xc2\xa1", "\xc2\xa0\xc2\xa1"},
      {"accents, CJK and emoji are kept", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8d\xbd", "caf\xc3\xa9 \xe6\x97\xa5 \xf0\x9f\x8d\xbd"},
      {"a lone continuation byte", "a\x80z", "a z"},
      {"a sequence cut by the end", "ab\xe6\x97", "ab  "},
      {"a sequence cut by ASCII", "\xe6\x97z", "  z"},
      {"an overlong NUL and slash", "\xc0\x80\xe0\x80\xaf", "     "},
      {"a surrogate (CESU)", "\xed\xa0\x80", "   "},
      {"past U+10FFFF", "\xf4\x90\x80\x80\xf5\x80", "      "},
      {"U+10FFFF is a code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
  };
  // One failing case does not stop the loop: EXPECT_EQ records the failure and the remaining cases
  // still run.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PrepareSpeechText(c.text), c.prepared);
  }
}

namespace {

// Copies each piece into an owned string, so the result compares directly against the expected
// vectors and does not depend on `text` staying alive.
std::vector<std::string> Cut(std::string_view text, size_t most) {
  std::vector<std::string> pieces;
  for (auto piece : SpeechPieces(text, most)) pieces.emplace_back(piece);
  return pieces;
}

}  // namespace

// Worked case, "uno. dos, tres cuatro" with most 16: the '.' at 3 plus its blank gives 5, the ','
// at 8 gives 10 and the last blank gives 14. The sentence end wins, so the first piece is "uno. ".
// The remaining 16 bytes are not longer than the bound, so they stay whole.
TEST(SpeechText, PiecesEndAtTheLastSentenceThenClauseThenBlankThenCodePointInReach) {
  struct Case {
    const char* name;
    std::string text;
    size_t most;
    std::vector<std::string> pieces;
  } cases[] = {
      {"short texts are one piece", "mesa cuatro. listo", 100, {"mesa cuatro. listo"}},
      {"empty", "", 10, {}},
      {"a sentence end wins over later clauses and blanks", "uno. dos, tres cuatro", 16, {"uno. ", "dos, tres cuatro"}},
      {"the blanks after the end go with it", "uno.   dos tres", 10, {"uno.   ", "dos tres"}},
      {"spaces after the end run past the bound", "uno." + std::string(12, ' ') + "dos", 10,
       {"uno.      ", "      dos"}},
      {"line ends and spaces after the end run past the bound", "listo.\n \n \n \n \n \nmesa", 8,
       {"listo.\n ", "\n \n \n \n ", "\nmesa"}},
      {"a line end ends a sentence", "uno dos\ntres cuatro", 12, {"uno dos\n", "tres cuatro"}},
      {"a full stop inside a number is no end", "son 3.50 euros", 10, {"son 3.50 ", "euros"}},
      {"a clause end without a sentence end", "uno, dos tres cuatro", 12, {"uno, ", "dos tres ", "cuatro"}},
      {"a blank without either", "uno dos tres", 9, {"uno dos ", "tres"}},
      {"no blank: cut hard", "abcdefghij", 4, {"abcd", "efgh", "ij"}},
      {"never inside a code point", "\xc3\xa9\xc3\xa9\xc3\xa9", 5, {"\xc3\xa9\xc3\xa9", "\xc3\xa9"}},
      {"a four-byte code point", "ab\xf0\x9f\x8d\xbd", 4, {"ab", "\xf0\x9f\x8d\xbd"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Cut(c.text, c.most), c.pieces);
  }
}

// 20 KB of Spanish sentences, one line of 20 KB without a blank, and a sentence end just before
// the bound followed by 1 500 blanks.
TEST(SpeechText, LongTextsBecomeBoundedPiecesThatTogetherAreTheText) {
  std::string sentences, unbroken, blanks;
  // Each phrase is 18 bytes ("caf\xc3\xa9" counts 5), and every ninth is "tostadas. ". So a
  // sentence end comes every 154 bytes, well inside each 1000-byte reach.
  for (int i = 0; sentences.size() < 20'000; ++i) sentences += i % 9 == 8 ? "tostadas. " : "mesa cuatro caf\xc3\xa9 ";
  // A two-byte code point repeated with no blank forces hard cuts, which must fall on the lead
  // byte of a sequence.
  for (int i = 0; unbroken.size() < 20'000; ++i) unbroken += "\xc3\xb1";
  while (blanks.size() < 990) blanks += "mesa ";
  blanks += "lista.";
  // "mesa " reaches exactly 990 bytes and "lista." ends at 996. Its 1500 blanks then run past the
  // 1000-byte bound, so the cut lands at the bound in the middle of the blanks.
  for (int i = 0; i < 750; ++i) blanks += i % 3 ? " \n" : "\r\n";
  blanks += "gracias.";
  const std::pair<const char*, const std::string*> texts[] = {
      {"sentences", &sentences}, {"no blank", &unbroken}, {"blanks after a sentence end", &blanks}};
  for (auto [name, text] : texts) {
    SCOPED_TRACE(name);
    auto pieces = SpeechPieces(*text);
    std::string joined;
    for (size_t i = 0; i < pieces.size(); ++i) {
      // Every piece but the last must also exceed half the bound, so long texts are not split into
      // needlessly small pieces.
      EXPECT_LE(pieces[i].size(), plat::speechworker::kMostPieceBytes);
      if (i + 1 < pieces.size()) {
        EXPECT_GT(pieces[i].size(), plat::speechworker::kMostPieceBytes / 2);
      }
      joined += pieces[i];
    }
    EXPECT_EQ(joined, *text);
    EXPECT_EQ(PrepareSpeechText(joined), joined);  // no code point was cut
  }
  auto pieces = SpeechPieces(sentences);
  // In the sentences text each cut must come right after "tostadas. ", showing that a sentence end
  // is preferred over the many later blanks in reach.
  for (size_t i = 0; i + 1 < pieces.size(); ++i) EXPECT_EQ(pieces[i].substr(pieces[i].size() - 2), ". ");
}
