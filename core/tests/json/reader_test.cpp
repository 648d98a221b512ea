// The strict reader on its own: syntax messages and positions, the
// byte-order mark, trailing text, the depth limit and the typed getters.
#include "json/reader.hpp"
#include "json/mutate.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <random>
#include <string>

#include "json/record.hpp"
#include "json/writer.hpp"

namespace talvio::json {
namespace {

// Runs small texts through the reader and compares the complete message, position included, so a
// change of wording or column shows up as a failure. `failure_of` parses to a generic value and
// turns success into "<ok>", while `typed` reads into one C++ type and writes the result back.
// Fixed tables cover the known cases, and a random run compares the verdicts with those of
// nlohmann-json. The later tests cover long strings, nesting, skipped values and values that were
// parsed beforehand.
std::string failure_of(std::string_view text) {
  auto v = parse_value(text);
  if (v) return "<ok>";
  return v.error().message();
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonReader, SyntaxErrorsNameTheProblemAndWhereReadingStopped) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"<!DOCTYPE html>", "expected value at line 1 column 1"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"-x", "invalid number at line 1 column 2"},
      {"[1.]", "invalid number at line 1 column 4"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e999", "number out of range at line 1 column 5"},
      {"\"a\\qb\"", "invalid escape at line 1 column 4"},
      {"\"a\\u12x4\"", "invalid escape at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"[\"\xff\"]", "invalid unicode code point at line 1 column 3"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
      {"\"\\udc00\"", "lone trailing surrogate in hex escape at line 1 column 7"},
      {"{}x", "trailing characters at line 1 column 3"},
      {"{}\n\n  }", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      // A NUL byte ends nothing: it is text after the value like any other.
      {std::string("123\0", 4), "trailing characters at line 1 column 4"},
      {std::string("[1]\0[2]", 7), "trailing characters at line 1 column 4"},
      {std::string("{\"a\":\"b\"}\0xyz", 13), "trailing characters at line 1 column 10"},
      {std::string("1 \0", 3), "trailing characters at line 1 column 3"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"{\"a\":1,\"a\":2}", "duplicate field `a` at line 1 column 10"},
      // A number followed directly by the start of another token.
      {"[12.5-3e2]", "expected `,` or `]` at line 1 column 6"},
      {"[0012]", "expected `,` or `]` at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_of(c.text), c.message) << "input: " << c.text;
}

// Mutated documents: the reader accepts exactly what nlohmann-json accepts
// (no byte-order mark involved, keys allowed to repeat), every refusal has a
// position, and every accepted value writes and reads back unchanged.
TEST(JsonReader, AgreesWithNlohmannOnMutatedDocuments) {
  // The seed is fixed and the output of mt19937 is set by the C++ standard, so each run goes
  // through the same texts and a failure can be repeated.
  std::mt19937 rng(20261215);
  const std::string seeds[] = {
      R"({"a":[1,2.5,-3e2,"x\u00e4\n",true,false,null],"b":{"c":{}}})",
      R"([[],{},"\ud83d\ude00",0,-0,1E+2])",
      R"({"text":"hi","words":[{"start":0.5,"speaker_id":"s"}]})",
  };
  // Mostly characters with a meaning in JSON, so that the damage hits the grammar. The bytes c3
  // and a4 form a valid character only together and in this order, and ff is never valid in UTF-8.
  // There is no ef, so no text can begin with a byte-order mark, which nlohmann would skip and
  // this reader refuses.
  const std::string alphabet = "{}[]\",:.-+eE0123456789tfnrul\\ \n\tx\xc3\xa4\xff";
  int accepted = 0;
  for (int iter = 0; iter < 30000; ++iter) {
    std::string s = seeds[iter % 3];
    talvio::json::testing::mutate(s, rng, alphabet);
    // Damage can make two keys equal, for example when `a` and `b` are both replaced by `x`.
    // nlohmann accepts that, so repeated keys must be allowed here for the verdicts to match.
    auto ours = parse_value(s, DuplicateKeys::keep_last);
    ASSERT_EQ(ours.ok(), nlohmann::json::accept(s)) << s;
    if (ours) {
      ++accepted;
      // Comparing the two written forms shows that nothing is lost on the way out and back in.
      auto back = parse_value(dump(*ours), DuplicateKeys::keep_last);
      ASSERT_TRUE(back) << s;
      EXPECT_EQ(dump(*back), dump(*ours)) << s;
    } else {
      ASSERT_TRUE(ours.error().position.has_value()) << s;
      // A text with n line breaks has n + 1 lines, which bounds the reported line from above.
      const auto lines = 1 + static_cast<std::size_t>(std::count(s.begin(), s.end(), '\n'));
      EXPECT_LE(ours.error().position->line, lines) << s;
    }
  }
  // Guards the test itself: if nearly all texts were refused, the write and read back part would
  // hardly run.
  EXPECT_GT(accepted, 1000);
}

// Long strings (a speech answer's sound is one of 640 KB) read whole, with
// escapes and multi-byte characters anywhere; a problem inside one is placed
// at its byte, on the right line.
TEST(JsonReader, LongStringsReadWholeAndPlaceTheirProblems) {
  const std::string run(100000, 'Q');
  // Gives the decoded string, or the message on failure, so that a refused text shows its reason
  // in the failed comparison.
  auto value_of = [](const std::string& text) -> std::string {
    auto v = parse_value(text);
    if (!v) return v.error().message();
    return (*v)["s"].get<std::string>();
  };
  const std::pair<std::string, std::string> readable[] = {
      {"\\n" + run, "\n" + run},
      {run + "\\u00e4" + run, run + "\xc3\xa4" + run},
      {run + "\\ud83d\\ude00", run + "\xf0\x9f\x98\x80"},
      {"\xe2\x82\xac" + run + "\\\"", "\xe2\x82\xac" + run + "\""},
  };
  for (const auto& [inside, decoded] : readable) {
    const std::string text = "{\"s\":\"" + inside + "\"}";
    EXPECT_EQ(value_of(text), decoded);
    EXPECT_EQ(value_of(text), nlohmann::json::parse(text)["s"].get<std::string>());
  }

  // The string starts on line 2 after five bytes; the column counts the
  // bytes of the line up to and including the bad one.
  const std::string before = "{\"a\":1,\n\"s\":\"";
  struct Bad {
    std::size_t plain;  // plain characters before the problem
    std::string bad;
    std::string message;
  };
  const Bad cases[] = {
      {0, "\xff", "invalid unicode code point at line 2 column 6"},
      {7, "\xc3(", "invalid unicode code point at line 2 column 13"},
      {8, "\xed\xa0\x80", "invalid unicode code point at line 2 column 14"},
      {50001, "\x01", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 50007"},
      {99999, "\t", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 100005"},
      {100000, "\\q", "invalid escape at line 2 column 100007"},
  };
  for (const auto& c : cases) {
    // The run follows the bad part as well, so the reader has to stop in the middle of the string
    // and not at its end.
    EXPECT_EQ(failure_of(before + run.substr(0, c.plain) + c.bad + run + "\"}"), c.message) << c.plain;
  }
  // The bracket and the quote add two bytes to the 100000, and the end of the text is placed at
  // the last byte read.
  EXPECT_EQ(failure_of("[\"" + run), "EOF while parsing a string at line 1 column 100002");
}

TEST(JsonReader, WhiteSpaceAroundTheValueIsAccepted) {
  for (std::string_view text : {" {}", "{} ", "\t\r\n[1]\n", "\n\"x\"\r\n"}) {
    EXPECT_EQ(failure_of(text), "<ok>") << text;
  }
}

// `b` stays in front of `a`, so the parsed object isn't sorted by key.
TEST(JsonReader, ParsedValueKeepsDocumentOrderAndEscapes) {
  auto v = parse_value(R"({"b":1,"a":"x\"\u00e4\ud83d\ude00","c":[true,null,1.5,-2]})");
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(v->begin().key(), "b");
  EXPECT_EQ((*v)["a"], "x\"\xC3\xA4\xF0\x9F\x98\x80");
  EXPECT_EQ((*v)["c"][3], -2);
}

// The repeated key keeps the place of its first appearance and takes the value of its last, so `a`
// is still written before `b`.
TEST(JsonReader, DuplicateKeysCanKeepTheLastValueWhenAsked) {
  auto v = parse_value(R"({"a":1,"b":2,"a":3})", DuplicateKeys::keep_last);
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_EQ(dump(*v), R"({"a":3,"b":2})");
}

// `inner` goes between the innermost brackets, so nested(2, "1") gives [[1]].
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

// 127 levels are the most that a built value may have. In the last case the object is level 1 and
// the 127th bracket is level 128; five bytes stand before the brackets, which gives column 132.
TEST(JsonReader, DepthLimitCountsTheOuterValueAsTheFirstLevel) {
  EXPECT_EQ(failure_of(nested(127)), "<ok>");
  EXPECT_EQ(failure_of(nested(128)), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(failure_of("{\"a\":" + nested(127) + "}"), "recursion limit exceeded at line 1 column 132");
}

struct Shallow {
  std::string name;
};
inline auto json_record(tag_t<Shallow>) { return record<Shallow>("Shallow", field_or("name", &Shallow::name)); }

// `junk` is no field of Shallow, so its value is passed over and not built. With 100000 levels, a
// skip that called itself once for each bracket would risk running out of stack. The syntax is
// still checked inside: the brace standing where the value of `x` belongs is refused at column 17.
TEST(JsonReader, SkippedValuesHaveNoDepthLimitButMustBeWellFormed) {
  const std::string deep = nested(100000, "1");
  auto ok = read<Shallow>("{\"junk\":" + deep + ",\"name\":\"n\"}");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->name, "n");

  auto bad = read<Shallow>(R"({"junk":[1,{"x":}],"name":"n"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "expected value at line 1 column 17");
}

// The equals sign marks a success, so a written value can't be mistaken for a message. Writing
// goes through the codec of the same type, which makes the type visible: 12 read as a double comes
// back as 12.0.
template <class T>
std::string typed(std::string_view text) {
  auto v = read<T>(text);
  if (!v) return v.error().message();
  Writer w;
  Codec<T>::write(w, *v);
  return "=" + w.take();
}

TEST(JsonReader, TypedGettersNeverCoerce) {
  // For u64, a whole number is refused as floating point if it is written with a fraction or an
  // exponent, is -0, or is above 18446744073709551615. A refused scalar is placed at its last
  // byte, but a list or an object at its opening bracket.
  const SyntaxCase u64_cases[] = {
      {"0", "=0"},
      {"18446744073709551615", "=18446744073709551615"},
      {"-0", "invalid type: floating point `-0.0`, expected u64 at line 1 column 2"},
      {"18446744073709551616",
       "invalid type: floating point `18446744073709551616.0`, expected u64 at line 1 column 20"},
      {"-1", "invalid value: integer `-1`, expected u64 at line 1 column 2"},
      {"1.5", "invalid type: floating point `1.5`, expected u64 at line 1 column 3"},
      {"3.0", "invalid type: floating point `3.0`, expected u64 at line 1 column 3"},
      {"1e3", "invalid type: floating point `1000.0`, expected u64 at line 1 column 3"},
      {"true", "invalid type: boolean `true`, expected u64 at line 1 column 4"},
      {"\"5\"", "invalid type: string \"5\", expected u64 at line 1 column 3"},
      {"null", "invalid type: null, expected u64 at line 1 column 4"},
      {"[5]", "invalid type: sequence, expected u64 at line 1 column 1"},
      {" {}", "invalid type: map, expected u64 at line 1 column 2"},
  };
  for (const auto& c : u64_cases) EXPECT_EQ(typed<std::uint64_t>(c.text), c.message) << c.text;

  EXPECT_EQ(typed<std::uint16_t>("65535"), "=65535");
  // 70000 is an integer but too large for u16, so the message speaks of an invalid value and not
  // of an invalid type.
  EXPECT_EQ(typed<std::uint16_t>("70000"), "invalid value: integer `70000`, expected u16 at line 1 column 5");
  EXPECT_EQ(typed<std::int64_t>("-9223372036854775808"), "=-9223372036854775808");
  EXPECT_EQ(typed<std::int8_t>("-129"), "invalid value: integer `-129`, expected i8 at line 1 column 4");

  EXPECT_EQ(typed<double>("12"), "=12.0");
  EXPECT_EQ(typed<double>("-0.25e1"), "=-2.5");
  // As a double, -0 is accepted and keeps its sign.
  EXPECT_EQ(typed<double>("-0"), "=-0.0");
  EXPECT_EQ(typed<double>("\"1\""), "invalid type: string \"1\", expected f64 at line 1 column 3");
  EXPECT_EQ(typed<double>("false"), "invalid type: boolean `false`, expected f64 at line 1 column 5");
  // 1.1 as a float is not quite 1.1. Written with the digits of a double it would come out longer,
  // so this shows that floats get their own shortest form.
  EXPECT_EQ(typed<float>("1.1"), "=1.1");
  EXPECT_EQ(typed<float>("1e300"), "invalid value: floating point `1e+300`, expected f32 at line 1 column 5");

  EXPECT_EQ(typed<bool>("true"), "=true");
  EXPECT_EQ(typed<bool>("1"), "invalid type: integer `1`, expected a boolean at line 1 column 1");
  EXPECT_EQ(typed<std::string>("5"), "invalid type: integer `5`, expected a string at line 1 column 1");
}

TEST(JsonReader, AParsedValueIsReadWithoutPositions) {
  // nlohmann turns a braced list of pairs that start with a string into an object, so this is
  // {"name":5} and not a list.
  const nlohmann::json v = {{"name", 5}};
  auto r = read_value_as<Shallow>(v);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "invalid type: integer `5`, expected a string");
  EXPECT_FALSE(r.error().position.has_value());

  // The variant of nlohmann's type that keeps the key order is accepted as a source too.
  auto ok = read_value_as<Shallow>(nlohmann::ordered_json{{"name", "x"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->name, "x");
}

}  // namespace
}  // namespace talvio::json
