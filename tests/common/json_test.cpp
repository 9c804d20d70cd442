/*
 * Tests the project's JSON reader and writer against nlohmann::json, which serves as the reference
 * throughout. Writer tests fix exact output for the canonical, wire and wire_ascii layouts and
 * compare string escaping byte for byte with nlohmann's dump. Parser tests check refusal of
 * malformed and over-deep input, then compare with nlohmann's parse on thousands of texts from
 * RandomJsonText. Those texts are also parsed in place with spare bytes after them, from a string
 * given up by move, and through parse_json_members. Object tests put LEADING filler members in
 * front so that both small and indexed objects are covered, and they check member order, look-up,
 * erasure and comparison against nlohmann::ordered_json.
 */
#include "common/json.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "common/errors.h"

namespace vardelin {
namespace {

// The input has "b" before "a", so the expected text shows three things: the canonical layout
// sorts keys, indents two spaces per level, and keeps an empty object as {}. No line feed follows
// the closing brace.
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
  // Notable rows: DEL and "/" stay raw in both layouts, and U+2028 is raw only in canonical. The
  // astral code point becomes a surrogate pair in ASCII. A whole float keeps ".0". 1e15 is written
  // out in full, but 1.5e16 switches to exponent form. On the small side, 1e-05 uses an exponent
  // while 0.0001 does not. Arrays are one item per line in canonical and one line with ", " in
  // wire_ascii.
  const Case cases[] = {
      {"empty object", Json::object(), "{}", "{}"},
      {"empty list", Json::array(), "[]", "[]"},
      {"accented", "é", "\"\xC3\xA9\"", "\"\\u00e9\""},
      {"escape char", std::string("a\x1b"), "\"a\\u001b\"", "\"a\\u001b\""},
      {"named escapes", "\"\\\n\r\t\b\f", "\"\\\"\\\\\\n\\r\\t\\b\\f\"",
       "\"\\\"\\\\\\n\\r\\t\\b\\f\""},
      {"not escaped", "/\x7f\xE2\x80\xA8", "\"/\x7f\xE2\x80\xA8\"", "\"/\x7f\\u2028\""},
      {"astral", "\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\"", "\"\\ud83d\\ude00\""},
      {"runs between escapes", "Jean \xC2\xAB Dupont \xC2\xBB\n\"cit\xC3\xA9\"\tfin\x01",
       "\"Jean \xC2\xAB Dupont \xC2\xBB\\n\\\"cit\xC3\xA9\\\"\\tfin\\u0001\"",
       "\"Jean \\u00ab Dupont \\u00bb\\n\\\"cit\\u00e9\\\"\\tfin\\u0001\""},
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
  // Both layouts are checked for every row, and SCOPED_TRACE names the row that failed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(write_json(c.value, JsonLayout::canonical), c.canonical);
    EXPECT_EQ(write_json(c.value, JsonLayout::wire_ascii), c.ascii);
  }
}

// Strings are scanned a block of bytes at a time: any byte to escape, at any place around the
// blocks' limits, must come out as nlohmann's writer writes it, in both character layouts.
TEST(JsonWriterTest, StringsAgreeWithTheReferenceWriterAroundEveryBlockLimit) {
  // The pieces cover plain text, named escapes, a control byte, DEL, slash, and UTF-8 sequences of
  // two, three and four bytes. Mixed into runs of "x", they land on every offset relative to a
  // block limit.
  const std::string pieces[] = {"a",    "\"", "\\",       "\n",           std::string(1, '\x01'),
                                "\x7f", "/",  "\xC3\xA9", "\xE2\x80\xA8", "\xF0\x9F\x98\x80"};
  // The fixed seed makes any failure reproducible. Each round fills 0 to 99 slots, and each slot
  // has one chance in 16 of holding a piece instead of "x".
  std::mt19937 rng(11);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    for (size_t n = rng() % 100; n > 0; --n) {
      text += rng() % 16 == 0 ? pieces[rng() % std::size(pieces)] : "x";
    }
    SCOPED_TRACE(testing::PrintToString(text));
    for (const bool ascii_only : {false, true}) {
      std::string out;
      write_json_string(out, text, ascii_only);
      // An indent of -1 gives the compact one-line form, and the third argument asks nlohmann for
      // ASCII-only output.
      std::string reference = nlohmann::json(text).dump(-1, ' ', ascii_only);
      // DEL stays as it is in both layouts; nlohmann escapes it in its ASCII one.
      for (size_t at; (at = reference.find("\\u007f")) != std::string::npos;) {
        reference.replace(at, 6, "\x7f");
      }
      // ASSERT stops the test at the first mismatch rather than reporting thousands of rounds.
      ASSERT_EQ(out, reference);
    }
  }
}

// A long string is sized before it is written; every escape must still come out as the
// reference writes it, and the line it ends has room left for its line feed.
TEST(JsonWriterTest, LongStringsAgreeWithTheReferenceWriterAndLeaveRoomForALineFeed) {
  const std::string plain(70000, 'x');
  const std::string cases[] = {
      plain,
      std::string(70000, '\n'),
      std::string(70000, '\x01'),
      std::string(35000, '"') + std::string(35000, '\\'),
      plain + "\xC3\xA9\xE2\x80\xA8\xF0\x9F\x98\x80" + plain,
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 8));
    for (const bool ascii_only : {false, true}) {
      // The prefix is 9 bytes long, so substr(9) is exactly the string that write_json_string
      // appended.
      std::string line = "{\"text\": ";
      write_json_string(line, text, ascii_only);
      EXPECT_EQ(line.substr(9), nlohmann::json(text).dump(-1, ' ', ascii_only));
      // The buffer address is taken before "}\n" is appended. If it is unchanged afterwards, the
      // string was not regrown, meaning write_json_string left at least two bytes of spare
      // capacity.
      const char* before = line.data();
      line += "}\n";
      EXPECT_EQ(line.data(), before);
    }
  }
}

// The insertion order is é, b, B, a.
TEST(JsonWriterTest, CanonicalSortsKeysByCodePointWhileWireKeepsOrder) {
  Json v = Json::object();
  v["é"] = 1;
  v["b"] = 2;
  v["B"] = 3;
  v["a"] = Json::object({{"z", 1}, {"y", 2}});
  // Canonical order compares code points, so "B" (U+0042) sorts before "a" and "b", and "é"
  // (U+00E9) comes last. The nested object is sorted too.
  EXPECT_EQ(write_json(v, JsonLayout::canonical),
            "{\n  \"B\": 3,\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 2,\n  "
            "\"\xC3\xA9\": 1\n}");
  // Wire keeps insertion order at every level and writes on a single line.
  EXPECT_EQ(write_json(v, JsonLayout::wire),
            "{\"\xC3\xA9\": 1, \"b\": 2, \"B\": 3, \"a\": {\"z\": 1, \"y\": 2}}");
  // Parsing the canonical text and writing it again must reproduce that text, so the canonical
  // form is a fixed point.
  Json reordered = parse_json(write_json(v, JsonLayout::canonical));
  EXPECT_EQ(write_json(reordered, JsonLayout::canonical), write_json(v, JsonLayout::canonical));
}

TEST(JsonParserTest, RefusesMalformedAndTooDeepInput) {
  // Cases: empty and whitespace-only text, an unclosed object, a trailing comma, a string cut
  // inside a two-byte UTF-8 sequence, a missing colon, and 100000 nested arrays, far past
  // MAX_JSON_DEPTH.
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

// The nesting bound holds exactly, whether brackets are few (counted only) or many, also when
// most of them stand inside strings.
TEST(JsonParserTest, NestingIsBoundedExactlyWhereverBracketsStand) {
  // nested(n) opens n arrays and closes them, giving exactly n levels.
  const auto nested = [](size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  };
  // A 1202-byte string literal full of brackets, none of which may count toward the depth.
  const std::string quoted_brackets = "\"" + std::string(600, '[') + std::string(600, '{') + "\"";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The outer "[" adds one level, so MAX_JSON_DEPTH - 1 nested levels beside the quoted string
  // reach the bound exactly, and one more goes past it. In the last case the key holds an escaped
  // quote followed by "[". A scanner that ended the string at that quote would misread what
  // follows.
  const Case cases[] = {
      {nested(MAX_JSON_DEPTH), true},
      {nested(MAX_JSON_DEPTH + 1), false},
      {"[" + quoted_brackets + "," + nested(MAX_JSON_DEPTH - 1) + "]", true},
      {"[" + quoted_brackets + "," + nested(MAX_JSON_DEPTH) + "]", false},
      {"{\"a\\\"[\": " + quoted_brackets + "}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    if (c.accepted) {
      EXPECT_NO_THROW(parse_json(c.text));
    } else {
      EXPECT_THROW(parse_json(c.text), JsonError);
    }
  }
}

// The same value, with the same kind of number at every place (0 and -0 differ only by kind).
void expect_same_value(const Json& a, const Json& b) {
  // Types are compared first, so an integer 0 and a float -0.0 count as different.
  ASSERT_EQ(a.type(), b.type()) << a.dump() << " / " << b.dump();
  if (a.is_structured()) {
    ASSERT_EQ(a.size(), b.size());
    auto ia = a.begin();
    // ia advances in step with ib, and the sizes were checked equal, so ia never passes a.end().
    // Object keys are compared in order, which makes member order significant.
    for (auto ib = b.begin(); ib != b.end(); ++ia, ++ib) {
      if (a.is_object()) {
        ASSERT_EQ(ia.key(), ib.key());
      }
      expect_same_value(*ia, *ib);
    }
  } else if (a.is_number_float()) {
    // Compared bit for bit, so that -0.0 and 0.0 differ.
    EXPECT_EQ(std::bit_cast<uint64_t>(a.get<double>()), std::bit_cast<uint64_t>(b.get<double>()));
  } else {
    EXPECT_EQ(a, b);
  }
}

// A JSON text of random shape: every kind of value and number form, escapes and surrogate
// pairs, repeated keys, odd spacing; then, one time in three, a few bytes changed.
class RandomJsonText {
 public:
  explicit RandomJsonText(uint32_t seed) : m_rng(seed) {}

  // One text in four starts with the three-byte UTF-8 byte order mark.
  std::string next() {
    std::string text = pick(4) == 0 ? "\xEF\xBB\xBF" : "";
    value(text, 0);
    space(text);
    // One text in three then gets 1 to 3 bytes overwritten at random places. The text is never
    // empty here, because every value writes at least one byte, so pick never receives zero.
    if (pick(3) == 0) {
      for (int k = pick(3); k >= 0; --k) {
        text[static_cast<size_t>(pick(static_cast<int>(text.size())))] =
            static_cast<char>(pick(256));
      }
    }
    return text;
  }

 private:
  // Returns a value from 0 to n-1. n must be positive, because the modulo is taken by n.
  int pick(int n) { return static_cast<int>(m_rng() % static_cast<uint32_t>(n)); }

  void space(std::string& out) {
    // Two empty entries mean that one pick in three adds no space at all.
    static const char* const SPACES[] = {"", "", " ", "\n", "\t ", "\r\n"};
    out += SPACES[pick(6)];
  }

  void string(std::string& out) {
    // The pieces are valid escapes, an escaped NUL, a surrogate pair, lone high and low surrogate
    // escapes, raw UTF-8, and text that looks like numbers or brackets. From zero to five pieces
    // are used per string.
    static const char* const PIECES[] = {
        "a",       "Zoé",     "\\\"", "\\n",      "\\u00e9",          "\\u0000", "\\ud83d\\ude00",
        "\\ud800", "\\udc00", "\\/",  "\xC3\xA9", "\xF0\x9F\x98\x80", "-0",      " ",
        "[]"};
    out += '"';
    for (int k = pick(6); k > 0; --k) {
      out += PIECES[pick(15)];
    }
    out += '"';
  }

  void number(std::string& out) {
    // These include the int64 and uint64 limits and one past each, the int64 minimum and one below
    // it, a 30-digit integer, exponents far out of double range, and the forms "01" and "1.".
    static const char* const NUMBERS[] = {"0",
                                          "-0",
                                          "-0.0",
                                          "7",
                                          "-12",
                                          "1.5",
                                          "2e3",
                                          "-1.25E-2",
                                          "1e400",
                                          "1e-400",
                                          "9223372036854775807",
                                          "9223372036854775808",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "123456789012345678901234567890",
                                          "01",
                                          "1.",
                                          "0.1e+1"};
    out += NUMBERS[pick(20)];
  }

  void value(std::string& out, int depth) {
    static const char* const LITERALS[] = {"true", "false", "null"};
    // "\u0061" is "a" again.
    static const char* const KEYS[] = {"\"a\"", "\"b\"", "\"id\"", "\"\\u0061\""};
    space(out);
    // Past depth 4 only cases 0 to 2 (scalars) can be picked, which bounds nesting. Otherwise
    // arrays take two picks in six and objects, the default case, take one.
    switch (depth > 4 ? pick(3) : pick(6)) {
      case 0:
        string(out);
        break;
      case 1:
        number(out);
        break;
      case 2:
        out += LITERALS[pick(3)];
        break;
      case 3:
      case 4: {
        out += '[';
        for (int k = pick(5); k > 0; --k) {
          value(out, depth + 1);
          // k counts down to 1, so a comma follows every item except the last.
          out += k > 1 ? "," : "";
        }
        space(out);
        out += ']';
        break;
      }
      default: {
        out += '{';
        for (int k = pick(5); k > 0; --k) {
          space(out);
          out += KEYS[pick(4)];
          space(out);
          out += ':';
          value(out, depth + 1);
          out += k > 1 ? "," : "";
        }
        space(out);
        out += '}';
        break;
      }
    }
  }

  std::mt19937 m_rng;
};

// parse_json takes a fast road; it must give exactly nlohmann's value, and refuse what
// nlohmann refuses. Given room after the text, it parses the text where it lies, and whatever
// that room holds (here bytes that would end or extend a JSON text) changes nothing; nor does
// freeing a text given up before its values are built.
TEST(JsonParserTest, AgreesWithTheReferenceParserOnRandomTexts) {
  RandomJsonText texts(20261215);
  std::mt19937 rng(7);
  // Quote, closing brackets, a digit, 'e', comma, backslash and whitespace would all end or extend
  // a JSON text if the parser read past its end.
  const std::string_view filler = "\"]}0e,\\ \n";
  // Returns a copy of the text followed by 80 random filler bytes.
  const auto with_room = [&](const std::string& text) {
    std::string held = text;
    for (int k = 0; k < 80; ++k) {
      held += filler[rng() % filler.size()];
    }
    return held;
  };
  size_t accepted = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string text = texts.next();
    SCOPED_TRACE(text);
    const std::string held = with_room(text);
    // The view covers only the text. Passing held.size() tells parse_json that the whole buffer,
    // including the 80 bytes beyond the view, is readable.
    const std::string_view in_place(held.data(), text.size());
    Json reference;
    try {
      reference = Json::parse(text);
    } catch (const nlohmann::json::exception&) {
      EXPECT_THROW(parse_json(text), JsonError);
      EXPECT_THROW(parse_json(in_place, held.size()), JsonError);
      EXPECT_THROW(parse_json_freeing(std::string(text)), JsonError);
      EXPECT_THROW(parse_json_members(text, {"a"}), JsonError);
      continue;
    }
    ++accepted;
    expect_same_value(parse_json(text), reference);
    expect_same_value(parse_json(in_place, held.size()), reference);
    // The text given up, with and without room for parsing it in place.
    std::string owned = text;
    expect_same_value(parse_json_freeing(std::move(owned)), reference);
    std::string roomy;
    // Reserving before assigning leaves spare capacity in roomy, while owned is a plain copy of
    // the text.
    roomy.reserve(text.size() + 64);
    roomy = text;
    expect_same_value(parse_json_freeing(std::move(roomy)), reference);
    // Keeping some members of an object gives the reference's, in their places.
    Json kept = reference;
    // For an object, only the first member and "a" are kept, in the reference's order. For any
    // other value, kept is the whole reference and the key names have no effect. An empty object
    // gives an empty first key.
    std::string first;
    if (reference.is_object()) {
      kept = Json::object();
      first = reference.empty() ? "" : reference.begin().key();
      for (const auto& [key, value] : reference.items()) {
        if (key == first || key == "a") {
          kept[key] = value;
        }
      }
    }
    expect_same_value(parse_json_members(text, {first, "a"}), kept);
  }
  // Both roads must have been taken often enough to mean something.
  EXPECT_GT(accepted, 2000u);
  EXPECT_LT(accepted, 18000u);
}

// Objects are checked at two sizes: as written, and behind enough leading members that their
// keys are looked up through the index rather than one by one.
constexpr size_t LEADING = 3 * Json::object_t::INDEX_FROM;

// Gives "p0", "p1" and so on, keys distinct from those in the test members.
std::string leading_key(size_t i) {
  return "p" + std::to_string(i);
}

// The filler members come first with values 0 to leading-1, then the given members in their own
// order. A key repeated from the fillers would be overwritten in place.
Json with_leading(size_t leading, const Json& members) {
  Json out = Json::object();
  for (size_t i = 0; i < leading; ++i) {
    out[leading_key(i)] = i;
  }
  for (const auto& [key, value] : members.items()) {
    out[key] = value;
  }
  return out;
}

// Every member is found where it stands, by each kind of key look-up.
void expect_found_in_place(const Json& object) {
  // For each member, find with std::string, string_view and C string must all return its own
  // iterator, at and operator[] must return its address, and count must be 1. This also shows that
  // no key appears twice.
  for (auto it = object.begin(); it != object.end(); ++it) {
    const std::string& key = it.key();
    SCOPED_TRACE(key);
    EXPECT_EQ(object.find(key), it);
    EXPECT_EQ(object.find(std::string_view(key)), it);
    EXPECT_EQ(object.find(key.c_str()), it);
    EXPECT_EQ(&object.at(key), &*it);
    EXPECT_EQ(&object[key], &*it);
    EXPECT_EQ(object.count(key), 1u);
  }
}

TEST(JsonObjectTest, MembersKeepTheirOrderThroughEveryChange) {
  struct Case {
    const char* name;
    std::function<void(Json&)> change;
    // Wire text of the members after the leading ones.
    std::string expected;
  };
  // The start order b, a, c is not sorted, so any reordering would show in the output.
  const Json start = parse_json(R"({"b": 1, "a": 2, "c": 3})");
  const Case cases[] = {
      {"parsed", [](Json&) {}, R"("b": 1, "a": 2, "c": 3)"},
      {"operator[] appends a new key and overwrites in place",
       [](Json& j) {
         j["z"] = 4;
         // Overwriting an existing key keeps it in its first place.
         j["b"] = 9;
       },
       R"("b": 9, "a": 2, "c": 3, "z": 4)"},
      {"emplace and insert leave an existing key alone",
       [](Json& j) {
         // emplace and push_back of an existing key ("a", "c") change nothing. New keys, including
         // one inserted straight into object_t, are appended.
         j.emplace("a", 7);
         j.emplace("y", 5);
         j.push_back(Json::object_t::value_type{"c", 8});
         j.get_ref<Json::object_t&>().insert(Json::object_t::value_type{"x", 6});
       },
       R"("b": 1, "a": 2, "c": 3, "y": 5, "x": 6)"},
      {"update overwrites in place and appends",
       [](Json& j) { j.update(parse_json(R"({"d": 4, "b": 0})")); },
       R"("b": 0, "a": 2, "c": 3, "d": 4)"},
      {"erase by key", [](Json& j) { EXPECT_EQ(j.erase("a"), 1u); }, R"("b": 1, "c": 3)"},
      {"erase of a missing key", [](Json& j) { EXPECT_EQ(j.erase("q"), 0u); },
       R"("b": 1, "a": 2, "c": 3)"},
      {"erase by iterator",
       [](Json& j) {
         // Erasing by iterator returns the member that followed it.
         const auto next = j.erase(j.find("b"));
         EXPECT_EQ(next.key(), "a");
       },
       R"("a": 2, "c": 3)"},
      {"erase of a range",
       [](Json& j) {
         // The range is half-open: "b" and "a" go, and "c" stays and is returned.
         const auto next = j.erase(j.find("b"), j.find("c"));
         EXPECT_EQ(next.key(), "c");
       },
       R"("c": 3)"},
      {"erased key added again goes last",
       [](Json& j) {
         j.erase("b");
         j["b"] = 5;
       },
       R"("a": 2, "c": 3, "b": 5)"},
      {"copy assigned, then changed",
       [](Json& j) {
         Json copy;
         copy = j;
         copy["n"] = 0;
         copy.erase("a");
         j = copy;
       },
       R"("b": 1, "c": 3, "n": 0)"},
      {"members assigned from a changed copy",
       [](Json& j) {
         // The member container is replaced directly. The later lookup of "b" must then work on
         // the copied members.
         auto& members = j.get_ref<Json::object_t&>();
         Json::object_t copy = members;
         copy.erase("a");
         copy["n"] = 0;
         members = copy;
         members["b"] = 5;
       },
       R"("b": 5, "c": 3, "n": 0)"},
      {"moved, then changed",
       [](Json& j) {
         Json moved(std::move(j));
         moved["m"] = 1;
         j = std::move(moved);
         j.erase("c");
       },
       R"("b": 1, "a": 2, "m": 1)"},
  };
  // Every case runs once on the small object and once behind LEADING filler members.
  for (const size_t leading : {size_t{0}, LEADING}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (leading == 0 ? ", small" : ", indexed"));
      Json j = with_leading(leading, start);
      c.change(j);
      // The expected text is built from the wire text of the fillers alone, with its closing brace
      // removed, then the case members and "}". With no fillers, this is "{" + members + "}".
      std::string expected = write_json(with_leading(leading, Json::object()), JsonLayout::wire);
      expected.pop_back();
      expected += (leading == 0 ? "" : ", ") + c.expected + "}";
      EXPECT_EQ(write_json(j, JsonLayout::wire), expected);
      expect_found_in_place(j);
      // A missing key must be absent by contains and find, and at must throw out_of_range.
      EXPECT_FALSE(j.contains("q"));
      EXPECT_EQ(j.find("q"), j.end());
      EXPECT_THROW(static_cast<void>(j.at("q")), nlohmann::json::out_of_range);
    }
  }
}

TEST(JsonObjectTest, DuplicateKeysWhileParsingKeepTheFirstPlaceAndTheLastValue) {
  // Results as nlohmann::ordered_json gives them.
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {R"({"a": 1, "a": 2})", R"({"a": 2})"},
      {R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {R"({"a": {"x": 1}, "a": [2]})", R"({"a": [2]})"},
      {R"({"a": 1, "b": 2, "a": 3, "c": 4, "b": {"z": 0}})", R"({"a": 3, "b": {"z": 0}, "c": 4})"},
      {R"({"k": {"a": 1, "a": 2}, "k": {"b": 3}})", R"({"k": {"b": 3}})"},
      {R"({"k": [{"a": 1, "b": 2, "a": 3}]})", R"({"k": [{"a": 3, "b": 2}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // A repeated key keeps the place of its first occurrence and takes the value of its last, as
    // in nlohmann::ordered_json. This holds inside nested objects too.
    const Json parsed = parse_json(c.text);
    EXPECT_EQ(write_json(parsed, JsonLayout::wire), c.expected);
    EXPECT_EQ(parsed.dump(), nlohmann::ordered_json::parse(c.text).dump());
  }
  // The same with the keys indexed: repeats of early, middle and last keys.
  std::string text = "{";
  for (size_t i = 0; i < LEADING; ++i) {
    text += "\"" + leading_key(i) + "\": " + std::to_string(i) + ", ";
  }
  // Every appended key repeats an existing one, so the size check expects no new member. It also
  // expects p0 to end up with "again".
  text += R"("p0": "first", "p12": [], "p0": "again", ")" + leading_key(LEADING - 1) + R"(": {}})";
  const Json parsed = parse_json(text);
  EXPECT_EQ(parsed.dump(), nlohmann::ordered_json::parse(text).dump());
  EXPECT_EQ(parsed.size(), LEADING);
  expect_found_in_place(parsed);
}

TEST(JsonObjectTest, ErasedKeysAreGoneAndTheOthersFoundInPlace) {
  // Every third key is erased, from p0 to p99, which removes 34 members.
  Json j = with_leading(100, Json::object());
  for (size_t i = 0; i < 100; i += 3) {
    EXPECT_EQ(j.erase(leading_key(i)), 1u);
  }
  // A run of members, then the first and the last by iterator.
  auto from = j.find("p40");
  auto to = j.find("p50");
  // p40 and p50 both survived the erase above. The half-open range removes the rest of p40 to p49.
  j.erase(from, to);
  // After the earlier erases, the first member is p1 and the last is p98, since p0 and p99 were
  // already gone.
  j.erase(j.begin());
  j.erase(std::prev(j.end()));
  std::vector<std::string> kept;
  for (size_t i = 0; i < 100; ++i) {
    // This mirrors every erase above: multiples of 3, 40 to 49, then p1 and p98.
    if (i % 3 != 0 && (i < 40 || i >= 50) && i != 1 && i != 98) {
      kept.push_back(leading_key(i));
    }
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : j.items()) {
    keys.push_back(key);
  }
  EXPECT_EQ(keys, kept);
  expect_found_in_place(j);
  for (const char* gone : {"p0", "p1", "p3", "p40", "p41", "p49", "p98", "p99"}) {
    EXPECT_FALSE(j.contains(gone)) << gone;
    EXPECT_EQ(j.count(std::string_view(gone)), 0u) << gone;
  }
}

TEST(JsonObjectTest, RepeatedKeysFromARangeBehaveAsInOrderedJson) {
  // A range or a multimap may bring a key twice: both copies are kept, the first is found, and
  // erasing it brings the second to light.
  std::multimap<std::string, int> members;
  // i % 12 gives k0 to k7 twice (for example k3 at i = 3 and 15) and k8 to k11 once. The multimap
  // orders them as strings.
  for (int i = 0; i < 20; ++i) {
    members.emplace("k" + std::to_string(i % 12), i);
  }
  Json j = members;
  nlohmann::ordered_json reference = members;
  EXPECT_EQ(j.dump(), reference.dump());
  // k3 is visited three times, so erase and re-add act on a key whose second copy may still be
  // present. Each result is compared with the reference, not with fixed values.
  for (const char* key : {"k3", "k3", "k3", "k10", "k11"}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(j.value(key, -1), reference.value(key, -1));
    EXPECT_EQ(j.erase(key), reference.erase(key));
    EXPECT_EQ(j.dump(), reference.dump());
    EXPECT_EQ(j.value(key, -1), reference.value(key, -1));
    j[key] = 100;
    reference[key] = 100;
    EXPECT_EQ(j.dump(), reference.dump());
  }
}

TEST(JsonObjectTest, ComparesAsOrderedJson) {
  // Member order counts, as in ordered_json.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"a": 1, "b": 2})", R"({"a": 1, "b": 2})"},
      {R"({"a": 1, "b": 2})", R"({"b": 2, "a": 1})"},
      {R"({"a": 1})", R"({"b": 0})"},
      {R"({"a": 1})", R"({"a": 1, "b": 0})"},
      {R"({"a": 2})", R"({"a": 1.5})"},
      {R"({"a": {"x": 1, "y": 1}})", R"({"a": {"y": 1, "x": 1}})"},
  };
  for (const auto& [left, right] : cases) {
    SCOPED_TRACE(std::string(left) + " vs " + right);
    const Json a = parse_json(left);
    const Json b = parse_json(right);
    const auto ra = nlohmann::ordered_json::parse(left);
    const auto rb = nlohmann::ordered_json::parse(right);
    // Each operator's result is checked against the reference's result, so no case needs a stated
    // answer.
    EXPECT_EQ(a == b, ra == rb);
    EXPECT_EQ(a != b, ra != rb);
    EXPECT_EQ(a < b, ra < rb);
    EXPECT_EQ(b < a, rb < ra);
    EXPECT_EQ(a <= b, ra <= rb);
  }
}

// Random insertions, overwrites, look-ups and removals on a Json object and on a
// nlohmann::ordered_json, the model: after each step both hold the same members in the same
// order, and every look-up agrees.
TEST(JsonObjectTest, AgreesWithOrderedJsonOverRandomChanges) {
  // Even seeds use 12 keys and odd seeds 150.
  for (const unsigned seed : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    const auto below = [&random](size_t n) {
      // Draws uniformly from 0 to n-1. n must be positive, which is why the erase cases first
      // check that the model is not empty.
      return std::uniform_int_distribution<size_t>(0, n - 1)(random);
    };
    // Few enough keys that they come back often, many enough that the index is used.
    const size_t key_count = seed % 2 == 0 ? 12 : 150;
    const auto any_key = [&] { return "key" + std::to_string(below(key_count)); };
    Json ours = Json::object();
    nlohmann::ordered_json model = nlohmann::ordered_json::object();
    for (int step = 0; step < 3000; ++step) {
      const std::string key = any_key();
      const int value = step;
      // The operations, by value of op: 0-1 assign, 2 emplace, 3 push_back, 4-5 erase by key, 6
      // erase at a position, 7 (one time in eight) erase a range, 8 look-up, 9 update, 10 copy
      // assignment, 11 clear (one time in forty).
      const size_t op = below(12);
      SCOPED_TRACE("step " + std::to_string(step) + ", op " + std::to_string(op) + ", " + key);
      switch (op) {
        case 0:
        case 1:
          ours[key] = value;
          model[key] = value;
          break;
        case 2:
          EXPECT_EQ(ours.emplace(key, value).second, model.emplace(key, value).second);
          break;
        case 3:
          ours.push_back({key, value});
          model.push_back({key, value});
          break;
        case 4:
          EXPECT_EQ(ours.erase(key), model.erase(key));
          break;
        case 5:
          EXPECT_EQ(ours.erase(std::string_view(key)), model.erase(std::string_view(key)));
          break;
        case 6:
          if (!model.empty()) {
            const size_t at = below(model.size());
            // The position is drawn on the model but is valid for ours too, because the dumps were
            // asserted equal after the previous step.
            const auto next = ours.erase(std::next(ours.begin(), static_cast<long>(at)));
            const auto model_next = model.erase(std::next(model.begin(), static_cast<long>(at)));
            EXPECT_EQ(std::distance(ours.begin(), next), std::distance(model.begin(), model_next));
          }
          break;
        case 7:
          if (!model.empty() && below(8) == 0) {
            const size_t from = below(model.size());
            // to lies between from and size, so the range may be empty or run to the end.
            const size_t to = from + below(model.size() - from + 1);
            const auto at = [](auto& object, size_t i) {
              return std::next(object.begin(), static_cast<long>(i));
            };
            ours.erase(at(ours, from), at(ours, to));
            model.erase(at(model, from), at(model, to));
          }
          break;
        case 8: {
          ASSERT_EQ(ours.contains(key), model.contains(key));
          const auto found = ours.find(key.c_str());
          ASSERT_EQ(found == ours.end(), model.find(key) == model.end());
          if (found != ours.end()) {
            EXPECT_EQ(std::distance(ours.begin(), found),
                      std::distance(model.begin(), model.find(key)));
            EXPECT_EQ(ours.at(key), model.at(key).get<int>());
          }
          break;
        }
        case 9: {
          const std::string other = any_key();
          // key and other can be the same. When they are, both sides see the same repeated pair.
          ours.update(Json{{key, value}, {other, -value}});
          model.update(nlohmann::ordered_json{{key, value}, {other, -value}});
          break;
        }
        case 10: {
          const Json copy = ours;
          // Assigning from a copy must give the same members in the same order.
          ours = copy;
          EXPECT_EQ(write_json(copy, JsonLayout::wire), write_json(ours, JsonLayout::wire));
          break;
        }
        default:
          if (below(40) == 0) {
            ours.clear();
            model.clear();
          }
          break;
      }
      // ASSERT stops a seed at the first divergence. The full look-up check runs every 16 steps,
      // because it walks every member.
      ASSERT_EQ(ours.dump(), model.dump());
      if (step % 16 == 0) {
        expect_found_in_place(ours);
      }
    }
  }
}

}  // namespace
}  // namespace vardelin
