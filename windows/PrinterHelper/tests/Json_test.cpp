/*
 * Tests the reader for one flat JSON object of scalar values, and the helpers around it. Parsed
 * keeps the request bytes alive beside the object read from them, because string and number texts
 * point into those bytes and escapes are undone in place. The cases cover what the grammar
 * refuses, how values and escapes read, member order, output quoting, the field accessors, and the
 * stod-like conversion of the wait field.
 */
#include "Json.h"
#include "WaitTexts.h"

#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <vector>

namespace quorvel::printer {
namespace {

// A request's bytes and the object read from them (whose texts point into the bytes).
struct Parsed {
  // Members are built in declaration order, so bytes exists before the reader runs over it.
  // Copying is deleted because a copy's object would still point into the original bytes.
  explicit Parsed(std::string_view text)
      : bytes(text.begin(), text.end()), object(JsonReader(bytes.data(), bytes.size()).ParseObject()) {}
  Parsed(const Parsed&) = delete;
  std::vector<char> bytes;
  JsonObject object;
};

// True only when parsing throws std::runtime_error, whose text must be the one rejection message;
// a text that parses gives false.
bool Rejects(std::string_view text) {
  try {
    Parsed parsed(text);
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "El pedido no es un JSON valido.");
    return true;
  }
  return false;
}

// Documents the reader must accept and refuse, and the grammar's other corners.
TEST(JsonReader, RejectsWhatTheGrammarDoesNot) {
  const std::string_view rejected[] = {
      "", "   ", "\r", "[]", "x{}", "{", "{,}", "{\"a\":1,}", "{\"a\":1 \"b\":2}", "{\"a\":{\"b\":1}}",
      "{\"a\":[1]}", "{\"a\":tru}", "{\"a\":+1}", "{\"a\":.5}", "{\"a\"}", "{\"a\":}", "{\"a\":1", "{a:1}",
      "{\"a\":\"x}", "{\"a\":\"\\x41\"}", "{\"a\":\"\\ud83d\\n\"}", "{\"a\":\"\\ud83d\\u0041\"}", "{\"a\":\"\\u12\"}",
      "{\"a\":\"\\u12G4\"}", "{\"a\":\"\\", "{\"a\":truex}", "{\"a\":12abc}", "{\"a\":1;}", "{'a':1}",
      "{\"a\":\"\\\"}", "{\"a\":\"\\ud83d\\"};
  for (std::string_view text : rejected) {
    SCOPED_TRACE(std::string(text));
    EXPECT_TRUE(Rejects(text));
  }
}

TEST(JsonReader, EmptyObjectIgnoresWhatFollows) {
  // Leading whitespace is skipped, and whatever follows the first object's closing brace, even
  // another object, is ignored.
  EXPECT_TRUE(Parsed("{}").object.empty());
  EXPECT_TRUE(Parsed(" { } garbage").object.empty());
  EXPECT_TRUE(Parsed("\t\r\n{}{\"a\":1}").object.empty());
  EXPECT_EQ(Parsed("{\"a\":1} trailing ]").object.at("a").text, "1");
}

struct ValueCase {
  std::string_view json;
  JsonValueKind kind;
  std::string_view text;
  bool boolValue = false;
};

const ValueCase kValueCases[] = {
    {R"({"a":true})", JsonValueKind::Bool, "", true},
    {R"({"a":false})", JsonValueKind::Bool, "", false},
    {R"({"a":null})", JsonValueKind::Null, ""},
    {R"({"a":1,"a":"x"})", JsonValueKind::String, "x"},
    {R"({"a":-})", JsonValueKind::Number, "-"},
    {R"({"a":1e5})", JsonValueKind::Number, "1e5"},
    {R"({"a":0012})", JsonValueKind::Number, "0012"},
    {R"({"a":1.2.3})", JsonValueKind::Number, "1.2.3"},
    {R"({"a":1-2})", JsonValueKind::Number, "1-2"},
    {R"({"a":-1E+2})", JsonValueKind::Number, "-1E+2"},
    {"{ \"a\" \r\n: \t 7 \n}", JsonValueKind::Number, "7"},
    {R"({"a":"\u00e9"})", JsonValueKind::String, "\xC3\xA9"},
    {R"({"a":"\ud83d\ude00"})", JsonValueKind::String, "\xF0\x9F\x98\x80"},
    {R"({"a":"\ud83dx"})", JsonValueKind::String, "\xED\xA0\xBDx"},
    {R"({"a":"\ud83d"})", JsonValueKind::String, "\xED\xA0\xBD"},
    {R"({"a":"\ude00"})", JsonValueKind::String, "\xED\xB8\x80"},
    {R"({"a":"\uD800"})", JsonValueKind::String, "\xED\xA0\x80"},
    {R"({"a":"\u0041\u0000"})", JsonValueKind::String, std::string_view("A\0", 2)},
    {R"({"a":"\"\/\\\b\f\n\r\t"})", JsonValueKind::String, "\"/\\\b\f\n\r\t"},
    {"{\"a\":\"\t\xC3\xA9\x01\"}", JsonValueKind::String, "\t\xC3\xA9\x01"},
    {R"({"a":"\u007f\u07FF\uFFFF"})", JsonValueKind::String, "\x7F\xDF\xBF\xEF\xBF\xBF"},
    {R"({"a":"","b":1})", JsonValueKind::String, ""},
};

TEST(JsonReader, ReadsScalarValues) {
  for (const ValueCase& c : kValueCases) {
    SCOPED_TRACE(std::string(c.json));
    const Parsed parsed(c.json);
    const JsonValue& value = parsed.object.at("a");
    EXPECT_EQ(value.kind, c.kind);
    EXPECT_EQ(value.text, c.text);
    EXPECT_EQ(value.boolValue, c.boolValue);
  }
}

TEST(JsonReader, MembersAreOrderedByBytes) {
  const Parsed parsed(R"({"b":1,"\u00e9":2,"A":3,"a":4})");
  std::string order;
  for (const auto& [name, value] : parsed.object) order += value.text;
  EXPECT_EQ(order, "3412");  // "A" < "a" < "b" < 0xC3 0xA9
}

TEST(JsonReader, StringsAreUnescapedWhereTheyStandWithoutTouchingOtherMembers) {
  const Parsed parsed(R"({"a":"\u00e9\"\ud83d\ude00\\x","b":"y\n","c":"plain"})");
  // Each escape is longer than what it decodes to, so every string is rewritten within its own
  // bytes, and the members after it keep their text.
  EXPECT_EQ(parsed.object.at("a").text, "\xC3\xA9\"\xF0\x9F\x98\x80\\x");
  EXPECT_EQ(parsed.object.at("b").text, "y\n");
  EXPECT_EQ(parsed.object.at("c").text, "plain");
}

TEST(JsonReader, ManyEscapesInALongStringAreReadInOnePass) {
  std::string json = R"({"a":")";
  for (int i = 0; i < 200000; ++i) json += "ab\\\\";
  json += "\"}";
  const Parsed parsed(json);
  // Each "ab\\\\" is a, b and one escaped backslash, three characters, so 200000 repeats give
  // 600000.
  EXPECT_EQ(parsed.object.at("a").text.size(), 600000u);
}

TEST(AppendUtf8CodePoint, EncodesOneToFourBytes) {
  // These are the boundaries of each length, up to 0x10FFFF; the surrogate 0xD800 is encoded like
  // any other three-byte value.
  const std::pair<std::uint32_t, std::string_view> cases[] = {
      {0x41, "A"}, {0x7F, "\x7F"}, {0x80, "\xC2\x80"}, {0x7FF, "\xDF\xBF"}, {0x800, "\xE0\xA0\x80"},
      {0xD800, "\xED\xA0\x80"}, {0xFFFF, "\xEF\xBF\xBF"}, {0x10000, "\xF0\x90\x80\x80"}, {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& [cp, bytes] : cases) {
    std::string text = "x";
    AppendUtf8CodePoint(text, cp);
    EXPECT_EQ(text, std::string("x").append(bytes)) << cp;
  }
}

TEST(JsonQuote, EscapesControlBytesOnly) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"", R"("")"},
      {"\t", R"("\t")"},
      {"\n\r", R"("\n\r")"},
      {"\"\\", R"("\"\\")"},
      {"\x01", R"("\u0001")"},
      {"\x08\x0C\x1B\x1F", R"("\u0008\u000c\u001b\u001f")"},
      {std::string_view("\0", 1), R"("\u0000")"},
      {"\x7F", "\"\x7F\""},
      {"\xC3\xA9", "\"\xC3\xA9\""},
      {"/ <>", R"("/ <>")"},
  };
  for (const auto& [text, quoted] : cases) EXPECT_EQ(JsonQuote(text), quoted) << quoted;
}

TEST(GetFieldText, GivesEveryKindAsText) {
  // Booleans come back as "True" and "False", null and absent names as "", and a number as its
  // written text.
  const Parsed parsed(R"({"f":false,"t":true,"n":null,"x":1.50,"s":"h\u00e9","e":""})");
  const JsonObject& object = parsed.object;
  EXPECT_EQ(GetFieldText(object, "f"), "False");
  EXPECT_EQ(GetFieldText(object, "t"), "True");
  EXPECT_EQ(GetFieldText(object, "n"), "");
  EXPECT_EQ(GetFieldText(object, "x"), "1.50");
  EXPECT_EQ(GetFieldText(object, "s"), "h\xC3\xA9");
  EXPECT_EQ(GetFieldText(object, "e"), "");
  EXPECT_EQ(GetFieldText(object, "missing"), "");
  EXPECT_EQ(GetFieldText(object, "S"), "");  // exact byte comparison
}

TEST(FieldView, GivesTheSameTextAsGetFieldTextWithoutACopy) {
  const Parsed parsed(R"({"s":"abc","b":true,"x":-0,"n":null})");
  for (std::string_view name : {"s", "b", "x", "n", "none"}) {
    EXPECT_EQ(FieldView(parsed.object, name), GetFieldText(parsed.object, name)) << name;
  }
  const char* const begin = parsed.bytes.data();
  const char* const text = FieldView(parsed.object, "s").data();
  // Strings and numbers point into the request bytes; true, null and a missing name do not.
  EXPECT_TRUE(text >= begin && text < begin + parsed.bytes.size());
  EXPECT_TRUE(FieldIsInRequestBytes(parsed.object, "s"));
  EXPECT_TRUE(FieldIsInRequestBytes(parsed.object, "x"));
  EXPECT_FALSE(FieldIsInRequestBytes(parsed.object, "b"));
  EXPECT_FALSE(FieldIsInRequestBytes(parsed.object, "n"));
  EXPECT_FALSE(FieldIsInRequestBytes(parsed.object, "none"));
}

struct WaitCase {
  std::string_view json;
  std::int32_t wait;
  std::string_view error;  // empty: no failure
};

// strtod in the C locale, truncated toward zero; outside int32, infinity and NaN give INT32_MIN.
const WaitCase kWaitCases[] = {
    {R"({})", 0, ""},
    {R"({"wait":null})", 0, ""},
    {R"({"wait":""})", 0, ""},
    {R"({"wait":250})", 250, ""},
    {R"({"wait":2.9})", 2, ""},
    {R"({"wait":-2.9})", -2, ""},
    {R"({"wait":-5})", -5, ""},
    {R"({"wait":0.5})", 0, ""},
    {R"({"wait":" 15 "})", 15, ""},
    {R"({"wait":"\n\t15"})", 15, ""},
    {R"({"wait":"250ms"})", 250, ""},
    {R"({"wait":"+7"})", 7, ""},
    {R"({"wait":"0x10"})", 16, ""},
    {R"({"wait":"0x1p4"})", 16, ""},
    {R"({"wait":1e3})", 1000, ""},
    {R"({"wait":2147483647})", INT32_MAX, ""},
    {R"({"wait":2147483647.9})", INT32_MAX, ""},
    {R"({"wait":2147483648})", INT32_MIN, ""},
    {R"({"wait":3000000000})", INT32_MIN, ""},
    {R"({"wait":-2147483648.9})", INT32_MIN, ""},
    {R"({"wait":-2147483649})", INT32_MIN, ""},
    {R"({"wait":1e300})", INT32_MIN, ""},
    {R"({"wait":"inf"})", INT32_MIN, ""},
    {R"({"wait":"-Infinity"})", INT32_MIN, ""},
    {R"({"wait":"nan"})", INT32_MIN, ""},
    {R"({"wait":"abc"})", 0, "invalid stod argument"},
    {R"({"wait":"  "})", 0, "invalid stod argument"},
    {R"({"wait":true})", 0, "invalid stod argument"},
    {R"({"wait":-})", 0, "invalid stod argument"},
    {R"({"wait":1e999})", 0, "stod argument out of range"},
    {R"({"wait":-1e999})", 0, "stod argument out of range"},
    {R"({"wait":1e-999})", 0, "stod argument out of range"},
};

// When an error is expected, the call must throw a std::exception with exactly that what() text;
// returning normally is a failure.
void ExpectWait(const Parsed& parsed, std::int32_t wait, std::string_view error) {
  if (error.empty()) {
    EXPECT_EQ(GetWaitMilliseconds(parsed.object), wait);
    return;
  }
  try {
    GetWaitMilliseconds(parsed.object);
    ADD_FAILURE() << "no failure";
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string_view(e.what()), error);
  }
}

// Traced: "0x1p4" reads as a hexadecimal 16, and "250ms" reads its leading 250. Absent, null and
// "" give 0, blanks and true fail as invalid, and 1e-999 fails as out of range.
TEST(GetWaitMilliseconds, ConvertsLikeStodAndTruncates) {
  for (const WaitCase& c : kWaitCases) {
    SCOPED_TRACE(std::string(c.json));
    ExpectWait(Parsed(c.json), c.wait, c.error);
  }
}

// Each text is given as a JSON string, so control characters are escaped.
std::string WaitRequest(std::string_view text) {
  // JsonQuote turns control characters into escapes, which the reader decodes back into the same
  // text.
  std::string json = R"({"wait":)";
  json += JsonQuote(text);
  return json + "}";
}

TEST(GetWaitMilliseconds, DigitsBeyondWhatADoubleTellsApartChangeOnlyExactness) {
  for (const testing::LongWaitText& c : testing::LongWaitTexts()) {
    // The trace keeps the first 60 characters and the length rather than the whole text.
    SCOPED_TRACE(c.text.substr(0, 60) + "... (" + std::to_string(c.text.size()) + " characters)");
    ExpectWait(Parsed(WaitRequest(c.text)), c.wait, c.error);
  }
}

}  // namespace
}  // namespace quorvel::printer
