#include "common/json.h"

#include <gtest/gtest.h>

#include "common/errors.h"

namespace vardelin {
namespace {

TEST(JsonWriterTest, CanonicalLayoutOfTheSevenLineExample) {
  const Json v = parse_json(R"({"b": [1, {}], "a": "x"})");
  EXPECT_EQ(write_json(v, JsonLayout::canonical),
            "{\n  \"a\": \"x\",\n  \"b\": [\n    1,\n    {}\n  ]\n}");
}

TEST(JsonWriterTest, StringsAndNumbersInEveryLayout) {
  struct Case {
    const char* name;
    Json value;
    std::string canonical;
    std::string ascii;
  };
  const Case cases[] = {
      {"empty object", Json::object(), "{}", "{}"},
      {"empty list", Json::array(), "[]", "[]"},
      {"accented", "é", "\"\xC3\xA9\"", "\"\\u00e9\""},
      {"escape char", std::string("a\x1b"), "\"a\\u001b\"", "\"a\\u001b\""},
      {"named escapes", "\"\\\n\r\t\b\f", "\"\\\"\\\\\\n\\r\\t\\b\\f\"",
       "\"\\\"\\\\\\n\\r\\t\\b\\f\""},
      {"not escaped", "/\x7f\xE2\x80\xA8", "\"/\x7f\xE2\x80\xA8\"", "\"/\x7f\\u2028\""},
      {"astral", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"integer", -42, "-42", "-42"},
      {"float whole", 2.0, "2.0", "2.0"},
      {"small float", 1e-05, "1e-05", "1e-05"},
      {"tiny boundary", 0.0001, "0.0001", "0.0001"},
      {"large float", 1.5e16, "1.5e+16", "1.5e+16"},
      {"below exponent", 1e15, "1000000000000000.0", "1000000000000000.0"},
      {"fraction", 0.1, "0.1", "0.1"},
      {"negative fraction", -123.456, "-123.456", "-123.456"},
      {"exponent big", 1.2345e100, "1.2345e+100", "1.2345e+100"},
      {"literals", Json::array({true, false, nullptr}), "[\n  true,\n  false,\n  null\n]",
       "[true, false, null]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json(c.value, JsonLayout::canonical), c.canonical);
    EXPECT_EQ(write_json(c.value, JsonLayout::wire_ascii), c.ascii);
  }
}

TEST(JsonWriterTest, CanonicalSortsKeysByCodePointWhileWireKeepsOrder) {
  Json v = Json::object();
  v["é"] = 1;
  v["b"] = 2;
  v["B"] = 3;
  v["a"] = Json::object({{"z", 1}, {"y", 2}});
  EXPECT_EQ(write_json(v, JsonLayout::canonical),
            "{\n  \"B\": 3,\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 2,\n  "
            "\"\xC3\xA9\": 1\n}");
  EXPECT_EQ(write_json(v, JsonLayout::wire),
            "{\"\xC3\xA9\": 1, \"b\": 2, \"B\": 3, \"a\": {\"z\": 1, \"y\": 2}}");
  Json reordered = parse_json(write_json(v, JsonLayout::canonical));
  EXPECT_EQ(write_json(reordered, JsonLayout::canonical), write_json(v, JsonLayout::canonical));
}

TEST(JsonParserTest, RefusesMalformedAndTooDeepInput) {
  const std::string cases[] = {"",
                               "   ",
                               "{",
                               "[1,]",
                               "\"\xC3\"",
                               "{\"a\" 1}",
                               std::string(100000, '[') + std::string(100000, ']')};
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 20));
    EXPECT_THROW(parse_json(text), JsonError);
  }
  // A JsonError is an invalid value, as every handler of bad input expects.
  EXPECT_THROW(parse_json("{"), InvalidValue);
}

TEST(JsonParserTest, DuplicateKeysKeepTheLastValue) {
  EXPECT_EQ(parse_json(R"({"a": 1, "a": 2})")["a"], 2);
}

}  // namespace
}  // namespace vardelin
