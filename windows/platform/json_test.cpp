/*
 * Tests the JSON value type from platform/json.h. It covers how each C++ type builds a JSValue and
 * which typed accessor answers, deep copies and type-strict equality, and the lenient As* readers.
 * It also covers ParseJson's grammar and number edges, ToJson's compact output with members in
 * byte order, and JSValueTreeWriter, which rebuilds a value from a sequence of writer calls. Most
 * tests are table-driven: a local Case struct lists inputs and expectations, and a loop checks
 * each one under SCOPED_TRACE so a failure names its row. Parse errors must be
 * std::invalid_argument and writer misuse std::logic_error.
 */
#include "platform/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "platform/testing/json.h"
#include "platform/text.h"

namespace plat {

namespace {

using namespace std::string_literals;

constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();
constexpr int64_t kInt64Min = std::numeric_limits<int64_t>::min();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
// 2^63 as a double, one past the largest Int64. Integer text from here up no longer fits Int64 and
// reads as Double, and Double-to-Int64 readers clamp at this point.
constexpr double kTwoTo63 = 9223372036854775808.0;

// An order as the screens send it, with every type, escapes, non-ASCII text and nesting.
JSValue OrderFixture() {
  // Builds a fresh tree on each call, so comparing two calls checks deep equality of separately
  // built values. The "text" member uses the s literal so the embedded NUL and the bytes after it
  // stay in the string, where a plain C string would end at the NUL.
  return JSValueObject{
      {"table", "Terraza 3"},
      {"guests", 4},
      {"total", 57.5},
      {"paid", false},
      {"voided", true},
      {"note", nullptr},
      {"lines", JSValueArray{
                    JSValueObject{{"name", "Caf\xC3\xA9 con leche"}, {"qty", 2}, {"price", 2.2}},
                    JSValueObject{
                        {"name", "Tortilla \"espa\xC3\xB1ola\"\n"}, {"qty", 1}, {"price", 8.0}},
                }},
      {"codes", JSValueArray{kInt64Min, kInt64Max, 0, -1}},
      {"text", "tab\t nul\0 unit\x1f del\x7f emoji \xF0\x9F\x98\x80 \\ / \xE2\x80\xA8"s},
      {"", "empty name"},
      {"nested", JSValueArray{JSValueArray{}, JSValueObject{}, JSValueArray{JSValueArray{1.0}}}},
  };
}

// --- Construction and typed access ---

static_assert(std::is_constructible_v<JSValue, bool>);
// unsigned long long is accepted although it can exceed Int64; ConstructorsKeepTheValue shows the
// largest value saturates to kInt64Max rather than wrapping.
static_assert(std::is_constructible_v<JSValue, unsigned long long>);
static_assert(std::is_constructible_v<JSValue, float>);
// Wide strings are accepted and stored as UTF-8, as ConstructorsKeepTheValue checks.
static_assert(std::is_constructible_v<JSValue, const std::wstring&>);
// Character and pointer types would otherwise turn silently into numbers or booleans.
static_assert(!std::is_constructible_v<JSValue, char>);
static_assert(!std::is_constructible_v<JSValue, wchar_t>);
static_assert(!std::is_constructible_v<JSValue, char16_t>);
static_assert(!std::is_constructible_v<JSValue, int*>);
// A char16_t pointer is refused, while const char* and const wchar_t* are accepted as strings in
// the constructor cases below.
static_assert(!std::is_constructible_v<JSValue, const char16_t*>);

// For every constructor, Type() must name the expected type and exactly one TryGet accessor may
// return non-null, with IsNull agreeing with the Null type.
TEST(JSValueTest, EachConstructorGivesItsTypeAndOnlyThatAccessorAnswers) {
  struct Case {
    const char* name;
    JSValue value;
    JSValueType type;
  };
  // A null C string pointer of either width gives Null, not an empty string. All the signed and
  // unsigned integer widths become Int64, and float becomes Double.
  const Case cases[] = {
      {"default", JSValue(), JSValueType::Null},
      {"nullptr", JSValue(nullptr), JSValueType::Null},
      {"bool", JSValue(true), JSValueType::Boolean},
      {"int8_t", JSValue(int8_t{-1}), JSValueType::Int64},
      {"uint16_t", JSValue(uint16_t{65535}), JSValueType::Int64},
      {"unsigned", JSValue(7u), JSValueType::Int64},
      {"uint64_t", JSValue(std::numeric_limits<uint64_t>::max()), JSValueType::Int64},
      {"float", JSValue(2.5f), JSValueType::Double},
      {"double", JSValue(2.5), JSValueType::Double},
      {"std::string", JSValue("x"s), JSValueType::String},
      {"std::string_view", JSValue(std::string_view("x")), JSValueType::String},
      {"const char*", JSValue("x"), JSValueType::String},
      {"null const char*", JSValue(static_cast<const char*>(nullptr)), JSValueType::Null},
      {"std::wstring_view", JSValue(std::wstring_view(L"x")), JSValueType::String},
      {"hstring", JSValue(hstring(L"x")), JSValueType::String},
      {"const wchar_t*", JSValue(L"x"), JSValueType::String},
      {"null const wchar_t*", JSValue(static_cast<const wchar_t*>(nullptr)), JSValueType::Null},
      {"object", JSValue(JSValueObject{}), JSValueType::Object},
      {"array", JSValue(JSValueArray{}), JSValueType::Array},
  };
  for (const auto& c : cases) {
    // Labels any failure inside this iteration with the row's name.
    SCOPED_TRACE(c.name);
    const JSValue& v = c.value;
    EXPECT_EQ(v.Type(), c.type);
    EXPECT_EQ(v.IsNull(), c.type == JSValueType::Null);
    EXPECT_EQ(v.TryGetObject() != nullptr, c.type == JSValueType::Object);
    EXPECT_EQ(v.TryGetArray() != nullptr, c.type == JSValueType::Array);
    EXPECT_EQ(v.TryGetString() != nullptr, c.type == JSValueType::String);
    EXPECT_EQ(v.TryGetBoolean() != nullptr, c.type == JSValueType::Boolean);
    EXPECT_EQ(v.TryGetInt64() != nullptr, c.type == JSValueType::Int64);
    EXPECT_EQ(v.TryGetDouble() != nullptr, c.type == JSValueType::Double);
  }
}

// Checks payloads, not just types: the largest uint64_t saturates to kInt64Max, and wide text from
// a literal or an hstring comes back as UTF-8.
TEST(JSValueTest, ConstructorsKeepTheValue) {
  EXPECT_EQ(*JSValue(int8_t{-1}).TryGetInt64(), -1);
  EXPECT_EQ(*JSValue(uint16_t{65535}).TryGetInt64(), 65535);
  EXPECT_EQ(*JSValue(std::numeric_limits<uint64_t>::max()).TryGetInt64(), kInt64Max);
  EXPECT_EQ(*JSValue(2.5f).TryGetDouble(), 2.5);
  EXPECT_EQ(*JSValue(L"est\u00E1 \U0001F600").TryGetString(), "est\xC3\xA1 \xF0\x9F\x98\x80");
  EXPECT_EQ(*JSValue(hstring(L"\u00F1")).TryGetString(), "\xC3\xB1");
}

TEST(JSValueTest, CopiesAreDeepAndIndependent) {
  const JSValue original = OrderFixture();
  JSValue copy = original;
  ASSERT_EQ(copy, original);
  (*copy.TryGetObject())["lines"].TryGetArray()->front().TryGetObject()->insert_or_assign("qty", 3);
  // The original still reads 2 after the copy's qty was set to 3, which shows the nested array and
  // object were duplicated, not shared.
  EXPECT_EQ(original["lines"][0]["qty"], JSValue(2));
  EXPECT_NE(copy, original);

  // Only the moved-to value is read afterwards; the state left in copy is not inspected.
  JSValue moved = std::move(copy);
  EXPECT_EQ(moved["lines"][0]["qty"], JSValue(3));
}

TEST(JSValueTest, EqualityIsDeepAndTypeStrict) {
  struct Case {
    const char* name;
    JSValue a;
    JSValue b;
    bool equal;
  };
  // Int64 3 and Double 3.0 are unequal, even when nested inside arrays, so equality compares the
  // type before the payload. Each pair is checked in both orders to confirm symmetry.
  const Case cases[] = {
      {"Int64 vs Double", 3, 3.0, false},
      {"same Int64", 3, 3, true},
      {"same Double", 3.0, 3.0, true},
      {"string vs number", "3", 3, false},
      {"false vs 0", false, 0, false},
      {"null vs empty string", nullptr, "", false},
      {"empty object vs empty array", JSValueObject{}, JSValueArray{}, false},
      {"equal fixtures", OrderFixture(), OrderFixture(), true},
      {"nested Int64 vs Double", JSValueObject{{"a", JSValueArray{1}}},
       JSValueObject{{"a", JSValueArray{1.0}}}, false},
      {"different member name", JSValueObject{{"a", 1}}, JSValueObject{{"b", 1}}, false},
      {"extra element", JSValueArray{1}, JSValueArray{1, 1}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.a == c.b, c.equal);
    EXPECT_EQ(c.b == c.a, c.equal);
  }
}

// --- Lenient readers ---

TEST(JSValueTest, ReadersConvertLeniently) {
  struct Case {
    const char* name;
    JSValue value;
    std::string asString;
    bool asBoolean;
    int64_t asInt64;
    double asDouble;
  };
  // Int64 readings of a Double truncate toward zero (2.9 gives 2, -2.9 gives -2) and saturate at
  // the Int64 ends, so 2^63, 1e300 and Infinity give kInt64Max and NaN gives 0. AsBoolean is false
  // for null, false, zero, NaN, the empty string, "false", "0", objects and arrays; any other
  // string, even "yes", is true. A string reads as a number only if the whole text is one, so
  // "12abc", " 5" and "-inf" give 0. Objects and arrays read as the empty string.
  const Case cases[] = {
      {"null", nullptr, "", false, 0, 0},
      {"true", true, "true", true, 1, 1},
      {"false", false, "false", false, 0, 0},
      {"Int64 0", 0, "0", false, 0, 0},
      {"Int64 -42", -42, "-42", true, -42, -42},
      {"Int64 max", kInt64Max, "9223372036854775807", true, kInt64Max, 9223372036854775807.0},
      {"Double 2.9", 2.9, "2.9", true, 2, 2.9},
      {"Double -2.9", -2.9, "-2.9", true, -2, -2.9},
      {"integral Double", 3.0, "3", true, 3, 3},
      {"negative zero", -0.0, "0", false, 0, -0.0},
      {"Double 2^63", kTwoTo63, "9223372036854775808", true, kInt64Max, kTwoTo63},
      {"Double -2^63", -kTwoTo63, "-9223372036854775808", true, kInt64Min, -kTwoTo63},
      {"Double 1e300", 1e300, "1e+300", true, kInt64Max, 1e300},
      {"Double -1e300", -1e300, "-1e+300", true, kInt64Min, -1e300},
      {"NaN", kNaN, "NaN", false, 0, kNaN},
      {"Infinity", kInfinity, "Infinity", true, kInt64Max, kInfinity},
      {"-Infinity", -kInfinity, "-Infinity", true, kInt64Min, -kInfinity},
      {"empty string", "", "", false, 0, 0},
      {"string 42", "42", "42", true, 42, 42},
      {"string -3.9", "-3.9", "-3.9", true, -3, -3.9},
      {"string 1e3", "1e3", "1e3", true, 1000, 1000},
      {"string past int64", "99999999999999999999", "99999999999999999999", true, kInt64Max,
       1e20},
      {"string false", "false", "false", false, 0, 0},
      {"string 0", "0", "0", false, 0, 0},
      {"word", "yes", "yes", true, 0, 0},
      {"infinity spelled out", "-inf", "-inf", true, 0, 0},
      {"number then text", "12abc", "12abc", true, 0, 0},
      {"number after a space", " 5", " 5", true, 0, 0},
      {"object", JSValueObject{{"a", 1}}, "", false, 0, 0},
      {"array", JSValueArray{1}, "", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.AsString(), c.asString);
    EXPECT_EQ(c.value.AsBoolean(), c.asBoolean);
    EXPECT_EQ(c.value.AsInt64(), c.asInt64);
    // NaN never equals itself, so EXPECT_EQ cannot match the NaN row; isnan is used instead.
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(c.value.AsDouble()));
    } else {
      // Double comparison is exact, but -0.0 == 0.0, so the negative-zero row does not check the
      // sign AsDouble returns.
      EXPECT_EQ(c.value.AsDouble(), c.asDouble);
    }
  }
}

TEST(JSValueTest, AsInt32ClampsToTheInt32Range) {
  struct Case {
    const char* name;
    JSValue value;
    int32_t expected;
  };
  // Out-of-range Int64, Double or string values saturate to the nearer int32 end; "2147483648" is
  // one past the int32 maximum. In-range Doubles truncate toward zero, so -7.9 gives -7.
  const Case cases[] = {
      {"in range", -5, -5},
      {"Int64 above", int64_t{1} << 40, std::numeric_limits<int32_t>::max()},
      {"Int64 below", -(int64_t{1} << 40), std::numeric_limits<int32_t>::min()},
      {"Double above", 1e10, std::numeric_limits<int32_t>::max()},
      {"string just above", "2147483648", std::numeric_limits<int32_t>::max()},
      {"Double truncated", -7.9, -7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.value.AsInt32(), c.expected);
  }
}

// Indexing never throws. A missing member, an index past the end, a name on an array, an index on
// a string, or any lookup on a number gives Null, so a chain of lookups needs no checks between
// steps.
TEST(JSValueTest, LookupsChainThroughMissingMembersToNull) {
  const JSValue args = ParseJson(R"({"order":{"lines":[{"price":2.5}],"table":"T1"}})");
  EXPECT_EQ(args["order"]["lines"][0]["price"], JSValue(2.5));
  EXPECT_EQ(args["order"]["table"], JSValue("T1"));
  EXPECT_EQ(args["order"].AsObject().size(), 2u);
  EXPECT_EQ(args["order"]["lines"].AsArray().size(), 1u);

  EXPECT_TRUE(args["order"]["lines"][1].IsNull());
  EXPECT_TRUE(args["missing"]["x"][3].IsNull());
  EXPECT_TRUE(args["order"]["table"][0].IsNull());
  EXPECT_TRUE(args["order"]["lines"]["price"].IsNull());
  EXPECT_TRUE(JSValue(5)["a"].IsNull());
  // AsObject and AsArray of the wrong type give an empty container, just as AsString gives an
  // empty string.
  EXPECT_TRUE(JSValue(5).AsObject().empty());
  EXPECT_TRUE(args.AsArray().empty());
}

// --- JSON text ---

TEST(JsonTest, ParsesValidText) {
  struct Case {
    std::string text;
    JSValue expected;
  };
  // Integer text that fits Int64 stays Int64, and -0 becomes plain 0. One step beyond either end
  // becomes a Double of magnitude 2^63. Each lone or unpaired surrogate escape becomes the same
  // three-byte sequence, while a valid pair after it is still decoded. An escaped NUL stays inside
  // the string, and a repeated member name keeps its last value.
  const Case cases[] = {
      {"null", nullptr},
      {"true", true},
      {"false", false},
      {" \t\r\n42\n ", 42},
      {"0", 0},
      {"-0", 0},
      {"-9223372036854775808", kInt64Min},
      {"9223372036854775807", kInt64Max},
      {"9223372036854775808", kTwoTo63},
      {"-9223372036854775809", -kTwoTo63},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {"1E+2", 100.0},
      {"2.5e-3", 0.0025},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
      {"1.7976931348623157e308", std::numeric_limits<double>::max()},
      {R"("")", ""},
      {R"("Mesa 4")", "Mesa 4"},
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u00e9\u00C9")", "\xC3\xA9\xC3\x89"},
      {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800")", "\xEF\xBF\xBD"},
      {R"("\udc00")", "\xEF\xBF\xBD"},
      {R"("\ud800\u0041")", "\xEF\xBF\xBD" "A"},
      {R"("\ud800\ud800\udc00")", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
      {R"("a\u0000b")", "a\0b"s},
      {"\"est\xC3\xA1 \xF0\x9F\x98\x80 \x7f\"", "est\xC3\xA1 \xF0\x9F\x98\x80 \x7f"},
      {"[]", JSValueArray{}},
      {"{}", JSValueObject{}},
      {R"([1,"a",null,[true]])", JSValueArray{1, "a", nullptr, JSValueArray{true}}},
      {" { \"a\" : { \"b\" : [ ] } } ", JSValueObject{{"a", JSValueObject{{"b", JSValueArray{}}}}}},
      {R"({"a":1,"a":2})", JSValueObject{{"a", 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSValue parsed;
    // An ASSERT failure returns from the whole test, so later rows are not checked once one fails
    // to parse.
    ASSERT_NO_THROW(parsed = ParseJson(c.text));
    EXPECT_EQ(parsed, c.expected);
  }
}

TEST(JsonTest, RejectsInvalidText) {
  struct Case {
    const char* name;
    std::string text;
  };
  // Covers strict JSON: no leading zeros, bare dots, plus signs, hex, NaN or Infinity words,
  // comments, or single quotes. It also refuses trailing or missing commas, unquoted names, text
  // after the value, and a vertical tab or byte order mark used as whitespace. Raw bytes below
  // 0x20 inside a string are refused, though 0x7f is accepted in the valid cases, and malformed
  // UTF-8 is refused. 513 levels exceed the nesting limit.
  const Case cases[] = {
      {"empty", ""},
      {"only whitespace", " \n "},
      {"cut-off literal", "nul"},
      {"capitalised literal", "True"},
      {"literal with extra letters", "nulll"},
      {"leading zero", "01"},
      {"negative leading zero", "-01"},
      {"fraction without digits", "1."},
      {"no integer part", ".5"},
      {"lone minus", "-"},
      {"plus sign", "+1"},
      {"exponent without digits", "1e"},
      {"signed exponent without digits", "1e+"},
      {"hexadecimal", "0x10"},
      {"NaN", "NaN"},
      {"Infinity", "-Infinity"},
      {"two values", "1 2"},
      {"text after the value", "[1] x"},
      {"trailing comma in array", "[1,]"},
      {"missing comma", "[1 2]"},
      {"leading comma", "[,1]"},
      {"unclosed array", "[1"},
      {"closing bracket only", "]"},
      {"unclosed object", "{"},
      {"trailing comma in object", R"({"a":1,})"},
      {"unquoted name", "{a:1}"},
      {"number as name", "{1:2}"},
      {"missing colon", R"({"a" 1})"},
      {"missing member value", R"({"a":})"},
      {"missing comma between members", R"({"a":1 "b":2})"},
      {"single quotes", "'a'"},
      {"unterminated string", R"("abc)"},
      {"backslash at the end", R"("\)"},
      {"unknown escape", R"("\x41")"},
      {"short \\u escape", R"("\u12")"},
      {"non-hex \\u escape", R"("\u12G4")"},
      {"raw tab in string", "\"a\tb\""},
      {"raw control character in string", "\"\x01\""},
      {"raw unit separator in string", "\"\x1f\""},
      {"raw NUL in string", "\"\0\""s},
      {"line comment", "// note\n1"},
      {"block comment", "/* note */1"},
      {"trailing comment", "1 // note"},
      {"vertical tab as whitespace", "\v1"},
      {"byte order mark", "\xEF\xBB\xBF" "1"},
      {"cut-off UTF-8 in string", "\"\xC3\""},
      {"encoded surrogate in string", "\"\xED\xA0\x80\""},
      {"array nesting 513", std::string(513, '[') + std::string(513, ']')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each rejection must be std::invalid_argument specifically, not just any exception.
    EXPECT_THROW(ParseJson(c.text), std::invalid_argument);
  }
}

// Numbers beyond a double's range are valid JSON; they read as JSON.parse reads them (IEEE
// rounding to nearest: above the largest double, halfway to 2^1024 included, is an infinity;
// below half the smallest denormal is a zero, each with the literal's sign), so that a module's
// rule for a value that is not finite can be reached from a line. The values at the edges are
// those of an independent reading (Python's float()).
TEST(JsonTest, NumbersBeyondADoubleReadAsJavaScriptReadsThem) {
  // Rows built from this put the decimal point 400 places away, so an exponent must be combined
  // with the digit count. For example, 0.<400 zeros>1e400 reads as 0.1, and 1<400 zeros>e-400
  // reads as 1.0.
  const std::string zeros(400, '0');
  struct Case {
    std::string text;
    double expected;
  };
  // Exponents too large for any integer type still saturate in the right direction, and a zero
  // mantissa stays zero however large its exponent. Underflow and overflow keep the literal's
  // sign, so -1e-400 must read as -0.0, not 0.0.
  const Case cases[] = {
      {"1e999", kInfinity},
      {"-1e999", -kInfinity},
      {"1E+400", kInfinity},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1.7976931348623159e308", kInfinity},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"2.4e-324", 0.0},
      {"-2.4e-324", -0.0},
      {"2.5e-324", std::numeric_limits<double>::denorm_min()},
      {"1" + zeros, kInfinity},
      {"-1" + zeros, -kInfinity},
      {"-1" + zeros + ".5", -kInfinity},
      {"0." + zeros + "1", 0.0},
      {"-0." + zeros + "1", -0.0},
      {"0." + zeros + "1e400", 0.1},
      {"1" + zeros + "e-400", 1.0},
      {"0." + zeros + "1e-99999999999999999999999", 0.0},
      {"1e99999999999999999999999999999999", kInfinity},
      {"-1e-99999999999999999999999999999999", -0.0},
      {"0.001e-322", 0.0},
      {"123456.789e304", kInfinity},
      {"0e99999999999999999999", 0.0},
  };
  for (const auto& c : cases) {
    // Only the first 40 characters are traced, since some rows are over 400 characters long.
    SCOPED_TRACE(c.text.substr(0, 40));
    JSValue parsed;
    ASSERT_NO_THROW(parsed = ParseJson(c.text));
    ASSERT_NE(parsed.TryGetDouble(), nullptr);
    // Bit patterns are compared so that -0.0 and 0.0 are told apart, which == would not do.
    EXPECT_EQ(std::bit_cast<uint64_t>(*parsed.TryGetDouble()), std::bit_cast<uint64_t>(c.expected))
        << *parsed.TryGetDouble();
  }
  // Inside a line they are read the same, and the infinities are written back as null.
  const JSValue line = ParseJson(R"({"id":1,"args":[1e999,-1e999,1e-400,-1e-400]})");
  EXPECT_EQ(line["id"], JSValue(1));
  // Members are written sorted, and the zeros produced by underflow keep their sign when written.
  EXPECT_EQ(ToJson(line), R"({"args":[null,null,0.0,-0.0],"id":1})");
}

TEST(JsonTest, NestingUpTo512IsAccepted) {
  EXPECT_NO_THROW(ParseJson(std::string(512, '[') + std::string(512, ']')));

  // Nests `levels` objects, each holding the next under "a" and ending in 1; for 2 levels it gives
  // {"a":{"a":1}}.
  auto nestedObjects = [](int levels) {
    std::string text;
    for (int i = 0; i < levels; ++i) text += R"({"a":)";
    text += "1";
    text += std::string(static_cast<size_t>(levels), '}');
    return text;
  };
  const JSValue deepest = ParseJson(nestedObjects(512));
  const JSValue* inner = &deepest;
  // Following "a" 512 times reaches the innermost 1, which shows the full depth was kept rather
  // than cut short.
  for (int i = 0; i < 512; ++i) inner = &(*inner)["a"];
  EXPECT_EQ(*inner, JSValue(1));
  // The limit counts object levels the same way it counts array levels.
  EXPECT_THROW(ParseJson(nestedObjects(513)), std::invalid_argument);
}

TEST(JsonTest, ErrorsSayWhereTheTextWentWrong) {
  try {
    ParseJson("[1,]");
    FAIL() << "no exception";
  } catch (const std::invalid_argument& error) {
    // The message carries the byte offset of the error, counting from 0: in [1,] the stray ] is at
    // offset 3.
    EXPECT_NE(std::string(error.what()).find("offset 3"), std::string::npos) << error.what();
  }
}

// A number written with a fraction or exponent stays Double even when it is integral, and ToJson
// writes an integral Double with ".0" so it reads back as Double (3e0 is written 3.0). -0 is Int64
// and loses its sign, while -0.0 keeps it. Large and small Doubles use exponent form, such as
// 1e+21 and 1.5e-07.
TEST(JsonTest, IntegersAndDoublesKeepTheirTypeThroughText) {
  struct Case {
    std::string text;
    JSValueType type;
    std::string written;
  };
  const Case cases[] = {
      {"3", JSValueType::Int64, "3"},
      {"3.0", JSValueType::Double, "3.0"},
      {"3e0", JSValueType::Double, "3.0"},
      {"-0", JSValueType::Int64, "0"},
      {"-0.0", JSValueType::Double, "-0.0"},
      {"0.1", JSValueType::Double, "0.1"},
      {"1e21", JSValueType::Double, "1e+21"},
      {"1.5e-7", JSValueType::Double, "1.5e-07"},
      {"9223372036854775808", JSValueType::Double, "9223372036854775808.0"},
      {"-9223372036854775808", JSValueType::Int64, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const JSValue parsed = ParseJson(c.text);
    EXPECT_EQ(parsed.Type(), c.type);
    EXPECT_EQ(ToJson(parsed), c.written);
    // Reparsing the written text must give the same type, so the Int64/Double distinction survives
    // a round trip.
    EXPECT_EQ(ParseJson(ToJson(parsed)).Type(), c.type);
  }
}

TEST(JsonTest, DoublesReadBackBitForBit) {
  // ToJson must write enough digits that each of these reads back to identical bits, including
  // denormals, the extremes and -0.0.
  const double values[] = {0.1,
                           1.0 / 3,
                           2.2,
                           -0.0,
                           123456789012345680.0,
                           9007199254740994.0,
                           1e-300,
                           std::numeric_limits<double>::max(),
                           std::numeric_limits<double>::min(),
                           std::numeric_limits<double>::denorm_min(),
                           -std::numeric_limits<double>::denorm_min()};
  for (const double value : values) {
    const std::string text = ToJson(value);
    SCOPED_TRACE(text);
    const JSValue parsed = ParseJson(text);
    ASSERT_NE(parsed.TryGetDouble(), nullptr);
    EXPECT_EQ(std::bit_cast<uint64_t>(*parsed.TryGetDouble()), std::bit_cast<uint64_t>(value));
  }
}

TEST(JsonTest, NonFiniteDoublesAreWrittenAsNull) {
  // NaN and the infinities have no JSON form and are written as null, so they do not round-trip.
  EXPECT_EQ(ToJson(JSValueArray{kNaN, kInfinity, -kInfinity}), "[null,null,null]");
}

TEST(JsonTest, WritesCompactTextWithMembersInByteOrder) {
  const JSValue value = JSValueObject{
      {"b", JSValueArray{1, 2.5, "x", true, nullptr}},
      {"a", JSValueObject{}},
      {"B", JSValueArray{}},
      {"\xC3\xA9", 4},
      {"", -1},
  };
  // Members come out sorted by bytes: the empty name first, uppercase B before lowercase a, and
  // the multi-byte name last because its lead byte is above every ASCII byte. No spaces are
  // written.
  EXPECT_EQ(ToJson(value),
            "{\"\":-1,\"B\":[],\"a\":{},\"b\":[1,2.5,\"x\",true,null],\"\xC3\xA9\":4}");
}

TEST(JsonTest, WritesStringsEscaped) {
  struct Case {
    const char* name;
    std::string held;
    std::string written;
  };
  const Case cases[] = {
      {"short escapes", "\"\\\b\f\n\r\t", R"("\"\\\b\f\n\r\t")"},
      {"other control characters", "\x01\x1f", R"("\u0001\u001f")"},
      {"NUL", "\0"s, R"("\u0000")"},
      {"DEL and slash stay", "\x7f/", "\"\x7f/\""},
      {"non-ASCII stays UTF-8", "est\xC3\xA1 \xF0\x9F\x98\x80", "\"est\xC3\xA1 \xF0\x9F\x98\x80\""},
      {"stray byte", "a\xFF", "\"a\xEF\xBF\xBD\""},
      {"cut-off sequence", "a\xE2\x82", "\"a\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ToJson(c.held), c.written);
  }
  // Member names go through the same replacement as string values.
  EXPECT_EQ(ToJson(JSValueObject{{"\xFF", 1}}), "{\"\xEF\xBF\xBD\":1}");
}

TEST(JsonTest, TextRoundTripGivesAnEqualValue) {
  const JSValue order = OrderFixture();
  const std::string text = ToJson(order);
  SCOPED_TRACE(text);
  // The fixture mixes every type, escapes and deep nesting, so writing then reading it exercises
  // both directions at once.
  EXPECT_EQ(ParseJson(text), order);
}

// --- Writers ---

TEST(JSValueTreeWriterTest, BuildsTheValueWritten) {
  JSValueTreeWriter tree;
  // The tree writer is driven through its IJSValueWriter interface, so only calls any writer
  // offers are used.
  IJSValueWriter& writer = tree;
  writer.WriteObjectBegin();
  writer.WritePropertyName("table");
  writer.WriteString(L"Terraza 3 est\u00E1");
  writer.WritePropertyName("lines");
  writer.WriteArrayBegin();
  writer.WriteInt64(1);
  writer.WriteDouble(2.0);
  writer.WriteBoolean(true);
  writer.WriteNull();
  writer.WriteObjectBegin();
  writer.WriteObjectEnd();
  writer.WriteArrayEnd();
  writer.WritePropertyName("seat");
  writer.WriteInt64(1);
  // Writing seat a second time leaves only the second value, matching how ParseJson treats a
  // repeated name.
  writer.WritePropertyName("seat");
  writer.WriteInt64(2);
  writer.WriteObjectEnd();

  const JSValue expected = JSValueObject{
      {"table", "Terraza 3 est\xC3\xA1"},
      {"lines", JSValueArray{1, 2.0, true, nullptr, JSValueObject{}}},
      {"seat", 2},
  };
  EXPECT_EQ(tree.TakeValue(), expected);
}

TEST(JSValueTreeWriterTest, TakeValueEmptiesTheWriter) {
  JSValueTreeWriter writer;
  // Taking from a fresh writer gives Null. TakeValue then resets to Null, so each take starts a
  // new top-level value.
  EXPECT_EQ(writer.TakeValue(), JSValue());

  // WriteDouble(3) stores a Double, so the result equals 3.0 and not Int64 3.
  writer.WriteDouble(3);
  EXPECT_EQ(writer.TakeValue(), JSValue(3.0));
  EXPECT_EQ(writer.TakeValue(), JSValue());

  writer.WriteString("again");
  EXPECT_EQ(writer.TakeValue(), JSValue("again"));
}

TEST(JSValueTreeWriterTest, RebuildsWhatWriteValueReplays) {
  const JSValue order = OrderFixture();
  JSValueTreeWriter writer;
  // WriteValue replays the fixture as a sequence of writer calls, which the tree writer must
  // rebuild into an equal value.
  WriteValue(writer, order);
  EXPECT_EQ(writer.TakeValue(), order);
}

TEST(JSValueTreeWriterTest, MisuseThrowsLogicError) {
  using Calls = std::function<void(JSValueTreeWriter&)>;
  struct Case {
    const char* name;
    Calls before;  // well-formed so far
    Calls misuse;
  };
  // A name is allowed only directly inside an object and before its value, and a value in an
  // object only after a name. Each end must match the innermost open container, only one top-level
  // value is allowed, and TakeValue is refused while a container is open.
  const Case cases[] = {
      {"property name at the top level", [](auto&) {},
       [](auto& w) { w.WritePropertyName("a"); }},
      {"property name in an array", [](auto& w) { w.WriteArrayBegin(); },
       [](auto& w) { w.WritePropertyName("a"); }},
      {"value in an object without a name", [](auto& w) { w.WriteObjectBegin(); },
       [](auto& w) { w.WriteInt64(1); }},
      {"object in an object without a name", [](auto& w) { w.WriteObjectBegin(); },
       [](auto& w) { w.WriteObjectBegin(); }},
      {"two names in a row",
       [](auto& w) {
         w.WriteObjectBegin();
         w.WritePropertyName("a");
       },
       [](auto& w) { w.WritePropertyName("b"); }},
      {"object end after a name",
       [](auto& w) {
         w.WriteObjectBegin();
         w.WritePropertyName("a");
       },
       [](auto& w) { w.WriteObjectEnd(); }},
      {"object end closing an array", [](auto& w) { w.WriteArrayBegin(); },
       [](auto& w) { w.WriteObjectEnd(); }},
      {"array end closing an object", [](auto& w) { w.WriteObjectBegin(); },
       [](auto& w) { w.WriteArrayEnd(); }},
      {"array end with nothing open", [](auto&) {}, [](auto& w) { w.WriteArrayEnd(); }},
      {"object end with nothing open", [](auto&) {}, [](auto& w) { w.WriteObjectEnd(); }},
      {"second top-level value", [](auto& w) { w.WriteNull(); },
       [](auto& w) { w.WriteInt64(1); }},
      {"second top-level container",
       [](auto& w) {
         w.WriteArrayBegin();
         w.WriteArrayEnd();
       },
       [](auto& w) { w.WriteObjectBegin(); }},
      {"value taken while open", [](auto& w) { w.WriteObjectBegin(); },
       [](auto& w) { w.TakeValue(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh writer per case keeps one row's leftover state from affecting the next.
    JSValueTreeWriter writer;
    // This separates a failure in the setup calls from the misuse the row checks.
    ASSERT_NO_THROW(c.before(writer));
    EXPECT_THROW(c.misuse(writer), std::logic_error);
  }
}

}  // namespace
}  // namespace plat
