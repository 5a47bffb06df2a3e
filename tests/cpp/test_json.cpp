// The JSON reader of model files: values, numbers, strings, and every
// message with its byte offset.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "models/json.hpp"

namespace {

using tavren::json::parse;
using tavren::json::Value;

std::string error_of(std::string_view text) {
  auto v = parse(text);
  return v ? std::string("(parsed)") : v.error();
}

TEST(JsonReader, Values) {
  auto v = parse(" \t\r\n{\"a\": [null, true, false, -0.5, \"x\"], \"b\": {}, \"c\": []} ");
  ASSERT_TRUE(v) << v.error();
  ASSERT_TRUE(v->is_object());
  const Value* a = v->find("a");
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(a->is_array());
  const auto& items = a->array();
  ASSERT_EQ(items.size(), 5u);
  EXPECT_TRUE(items[0].is_null());
  EXPECT_EQ(std::get<bool>(items[1].data), true);
  EXPECT_EQ(std::get<bool>(items[2].data), false);
  EXPECT_EQ(items[3].number(), -0.5);
  EXPECT_EQ(items[4].string(), "x");
  EXPECT_TRUE(v->find("b")->is_object());
  EXPECT_TRUE(v->find("c")->array().empty());
  EXPECT_EQ(v->find("missing"), nullptr);
  EXPECT_EQ(items[0].find("a"), nullptr);  // not an object
}

TEST(JsonReader, RepeatedKeyKeepsTheFirst) {
  auto v = parse(R"({"k": 1, "k": 2})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("k")->number(), 1.0);
  EXPECT_EQ(v->object().size(), 2u);  // both kept, in file order
}

TEST(JsonReader, Numbers) {
  const struct {
    const char* text;
    double value;
  } cases[] = {
      {"0", 0.0},
      {"-0", -0.0},
      {"007", 7.0},
      {"1.", 1.0},
      {"1.e2", 100.0},
      {"1.5E+2", 150.0},
      {"25e-1", 2.5},
      {"-12.75", -12.75},
      {"1e-310", 1e-310},  // subnormal
      {"0.1", 0.1},
      {"123456789012345678901234567890", 1.2345678901234568e29},
      {"1e400", INFINITY},
      {"-1e400", -INFINITY},
      {"123.4e99999999999999999999", INFINITY},
      {"1e-400", 0.0},
      {"0.000001e-400", 0.0},
      {"-1e-400", -0.0},
      {"0e99999", 0.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->number(), c.value) << c.text;
    EXPECT_EQ(std::signbit(v->number()), std::signbit(c.value)) << c.text;
  }
}

TEST(JsonReader, Strings) {
  const struct {
    const char* text;
    std::string value;
  } cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u00E9\u20AC")", "A\xC3\xA9\xC3\xA9\xE2\x82\xAC"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"caf\xC3\xA9 \xF0\x9F\x8E\xB5\"", "caf\xC3\xA9 \xF0\x9F\x8E\xB5"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    EXPECT_EQ(v->string(), c.value) << c.text;
  }
}

// Every message of the reader, with the byte offset it names.
TEST(JsonReader, Messages) {
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"", "unexpected end of input"},
      {" \t\r\n ", "unexpected end of input"},
      {"[1,", "unexpected end of input"},
      {"  x", "unexpected character 'x' at byte 2"},
      {"[1,]", "unexpected character ']' at byte 3"},
      {"\xC3\xA9", "unexpected character '\xC3\xA9' at byte 0"},
      {"\xFF", "unexpected character '\xEF\xBF\xBD' at byte 0"},
      {"+1", "unexpected character '+' at byte 0"},
      {".5", "unexpected character '.' at byte 0"},
      {"nul", "invalid literal at byte 0"},
      {"[tru]", "invalid literal at byte 1"},
      {"falsey", "trailing characters after JSON value at byte 5"},
      {"{} {}", "trailing characters after JSON value at byte 3"},
      {"-", "malformed number at byte 0"},
      {"[0, -a]", "malformed number at byte 4"},
      {"1e", "malformed number exponent at byte 0"},
      {"[2.5E+]", "malformed number exponent at byte 1"},
      {"[1 2]", "expected ',' or ']' in array at byte 3"},
      {"[1", "expected ',' or ']' in array at byte 2"},
      {"{1: 2}", "expected object key string at byte 1"},
      {"{\"a\": 1,}", "expected object key string at byte 8"},
      {"{", "expected object key string at byte 1"},
      {"{\"a\" 1}", "expected ':' at byte 5"},
      {"{\"a\": 1 \"b\"}", "expected ',' or '}' in object at byte 8"},
      {"{\"a\": 1", "expected ',' or '}' in object at byte 7"},
      {"\"abc", "unterminated string"},
      {"\"\\u12", "truncated \\u escape"},
      {"\"\\u12\"", "truncated \\u escape"},
      {"\"ab\\u00g0\"", "invalid hex digit in \\u escape at byte 7"},
      {"\"\\uD83C\"", "invalid \\u escape at byte 1"},
      {"[\"x\", \"\\udfff\"]", "invalid \\u escape at byte 7"},
      {"\"\\x\"", "invalid escape at byte 1"},
      {"\"\\", "invalid escape at byte 1"},
      {"\"a\tb\"", "control character in string at byte 2"},
      {std::string("\"\0\"", 3), "control character in string at byte 1"},
      {"\"\xC3", "truncated UTF-8 in string"},
      {"\"\xF0\x9F\x8E", "truncated UTF-8 in string"},
      {"\"\xC3(\"", "invalid UTF-8 in string"},
      {"\"\xC0\xAF\"", "invalid UTF-8 in string"},          // overlong '/'
      {"\"\xED\xA0\x80\"", "invalid UTF-8 in string"},      // encoded surrogate
      {"\"\xF4\x90\x80\x80\"", "invalid UTF-8 in string"},  // above U+10FFFF
      {"\"\x80\"", "invalid UTF-8 in string"},
      {"\xEF\xBB\xBF", "unexpected end of input"},
      {"\xEF\xBB\xBF  ?", "unexpected character '?' at byte 5"},
      {" \xEF\xBB\xBF{}", "unexpected character '\xEF\xBB\xBF' at byte 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.text), c.message) << c.text;
}

TEST(JsonReader, ByteOrderMarkAtTheStartIsSkipped) {
  auto v = parse("\xEF\xBB\xBF{\"a\": 1}");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->find("a")->number(), 1.0);
}

TEST(JsonReader, NestingIsLimited) {
  using tavren::json::kMaxDepth;
  const std::string deepest = std::string(kMaxDepth, '[') + std::string(kMaxDepth, ']');
  EXPECT_TRUE(parse(deepest));
  const std::string objects = [] {
    std::string s;
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += "{\"a\":";
    s += "1";
    for (std::size_t i = 0; i < kMaxDepth; ++i) s += "}";
    return s;
  }();
  EXPECT_TRUE(parse(objects));

  EXPECT_EQ(error_of(std::string(kMaxDepth + 1, '[') + std::string(kMaxDepth + 1, ']')),
            "nesting too deep at byte 256");
  EXPECT_EQ(error_of("{\"a\":" + std::string(kMaxDepth, '[')), "nesting too deep at byte 260");
  // A million brackets fail fast instead of overflowing the stack.
  EXPECT_EQ(error_of(std::string(1'000'000, '[')), "nesting too deep at byte 256");
}

}  // namespace
