// The writer's exact forms: numbers at their own width, string escapes,
// invalid UTF-8, compact and pretty layout, DOM key order.
#include "json/writer.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "json/reader.hpp"

namespace talvio::json {
namespace {

TEST(JsonWriter, NumbersInTheShortestFormAtTheirOwnWidth) {
  EXPECT_EQ(format_f32(1.1f), "1.1");
  EXPECT_EQ(format_f32(1.0f), "1.0");
  EXPECT_EQ(format_f32(0.75f), "0.75");
  EXPECT_EQ(format_f32(16777216.0f), "16777216.0");
  EXPECT_EQ(format_f64(3.0), "3.0");
  EXPECT_EQ(format_f64(1.1), "1.1");
  // Widening 1.1f to double keeps the float's rounding error, so the shortest digits for a double
  // spell it out. This is why format_f32 exists apart from format_f64.
  EXPECT_EQ(format_f64(static_cast<double>(1.1f)), "1.100000023841858");
  EXPECT_EQ(format_f64(-0.0), "-0.0");
  EXPECT_EQ(format_f64(1e300), "1e+300");
  EXPECT_EQ(format_f64(5e-324), "5e-324");
  // JSON has no literal for NaN or infinity, so both become null.
  EXPECT_EQ(format_f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");

  Writer w;
  w.begin_array();
  // This value is above the signed 64-bit range, and the next is that range's lowest. Passing
  // either through a double would change digits.
  w.number(std::numeric_limits<std::uint64_t>::max());
  w.number(std::numeric_limits<std::int64_t>::min());
  w.number(std::uint16_t{25});
  w.number(2.5f);
  w.number(12.0);
  w.end_array();
  EXPECT_EQ(w.take(), "[18446744073709551615,-9223372036854775808,25,2.5,12.0]");
}

TEST(JsonWriter, EveryWrittenDoubleReadsBackExactly) {
  // The last literal is 2^53 + 1, which no double holds. It is already rounded to 9007199254740992
  // when the loop sees it, and that value must come back.
  for (double d : {0.1, 1.0 / 3.0, 123456789.125, 2.2250738585072014e-308, 1.7976931348623157e308, 9007199254740993.0}) {
    auto back = parse_value(format_f64(d));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->get<double>(), d);
  }
}

TEST(JsonWriter, StringEscapes) {
  std::string out;
  append_string_literal(out, "q\" b\\ t\t n\n r\r f\f b\b u\x01 z\x1f del\x7f / \xC3\xA4");
  EXPECT_EQ(out, "\"q\\\" b\\\\ t\\t n\\n r\\r f\\f b\\b u\\u0001 z\\u001f del\x7f / \xC3\xA4\"");
  std::string nul;
  // The explicit length matters: a view made from the bare literal would stop at the NUL and be
  // empty.
  append_string_literal(nul, std::string_view("\0", 1));
  EXPECT_EQ(nul, "\"\\u0000\"");
}

TEST(JsonWriter, InvalidUtf8IsReplacedNotThrown) {
  Writer w;
  w.begin_object();
  w.key("path\xFF");
  // Each \xE9 opens a three-byte sequence that never continues. It alone becomes U+FFFD, and the t
  // after the first one survives.
  w.string("C:\\Users\\\xE9t\xE9");
  w.end_object();
  EXPECT_EQ(w.take(), "{\"path\xEF\xBF\xBD\":\"C:\\\\Users\\\\\xEF\xBF\xBDt\xEF\xBF\xBD\"}");
}

TEST(JsonWriter, PrettyAndCompactLayouts) {
  auto v = parse_value(R"({"a":{},"b":[],"c":{"d":[1,{"e":null}]},"f":"x"})");
  ASSERT_TRUE(v);
  EXPECT_EQ(dump(*v), R"({"a":{},"b":[],"c":{"d":[1,{"e":null}]},"f":"x"})");
  EXPECT_EQ(dump(*v, Style::pretty),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [],\n"
            "  \"c\": {\n"
            "    \"d\": [\n"
            "      1,\n"
            "      {\n"
            "        \"e\": null\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"f\": \"x\"\n"
            "}");
  EXPECT_EQ(dump(Value(7), Style::pretty), "7");
}

TEST(JsonWriter, DomKeyOrderIsKeptOrSortedByItsType) {
  Value ordered = Value::object();
  ordered["openai"] = 1;
  ordered["gemini"] = 2.0;
  EXPECT_EQ(dump(ordered), R"({"openai":1,"gemini":2.0})");
  // nlohmann::json keeps its keys in a std::map, so they come out in byte order: Z (0x5A) before g
  // (0x67).
  nlohmann::json sorted = nlohmann::json::object();
  sorted["openai"] = 1;
  sorted["gemini"] = 2.0;
  sorted["Zeta"] = true;
  EXPECT_EQ(dump(sorted), R"({"Zeta":true,"gemini":2.0,"openai":1})");
}

TEST(JsonWriter, DeeplyNestedDomValuesAreWrittenWithoutRecursion) {
  const std::size_t levels = 200000;
  // A writer that called itself once per level could run out of stack at this depth.
  auto v = nlohmann::json::parse(std::string(levels, '[') + std::string(levels, ']'));
  const std::string text = dump(v);
  EXPECT_EQ(text.size(), 2 * levels);
  // The four characters around the midpoint are the last two openers and the first two closers.
  EXPECT_EQ(text.substr(levels - 2, 4), "[[]]");
}

}  // namespace
}  // namespace talvio::json
