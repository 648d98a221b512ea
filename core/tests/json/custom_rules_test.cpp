// Field rules of one's own on top of the record reader, in the shape the
// settings file needs: a number checked against a value set with its own
// message, a boolean that falls back instead of failing, a sub-record read
// leniently from any value, and the depth limit that covers them.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "json/record.hpp"

namespace talvio::json::testing {
namespace {

// Checks that a record can swap in its own codec for single fields. `outcome` reads a text as Top
// and returns either the record written back as compact JSON or the error message, so one string
// comparison covers both results. Top's field list hands `limit`, `sub` and `live` to the codecs
// defined here, while `language` and `checked` keep the rules of their types. The same codecs then
// run on an already parsed value, where the messages carry no position.
enum class Limit { ten, twenty_five, fifty, all };

struct LimitCodec {
  static std::string expected() { return "u16"; }
  // Two checks run in turn. The number must fit u16, so 70000 fails with the reader's own message;
  // then it must be one of four values, so 7 gets the message built here. error_at_last places
  // that message at the number just read, column 10 for {"limit":7}.
  static ReadResult<Limit> read(Reader& r) {
    auto n = r.read_unsigned<std::uint16_t>();
    if (!n) return err(std::move(n).error());
    switch (*n) {
      case 0: return Limit::all;
      case 10: return Limit::ten;
      case 25: return Limit::twenty_five;
      case 50: return Limit::fifty;
      default: return err(r.error_at_last("limit must be 0, 10, 25 or 50, got " + std::to_string(*n)));
    }
  }
  static void write(Writer& w, Limit v) {
    // Indexed by the enumerator's value, so the order must follow the enum: `ten` is 0 and gives
    // 10, `all` is 3 and gives 0.
    static constexpr std::uint16_t numbers[] = {10, 25, 50, 0};
    w.number(numbers[static_cast<int>(v)]);
  }
};

// true and false give themselves; any other well-formed value gives false.
struct LenientBool {
  static std::string expected() { return "any value"; }
  static ReadResult<bool> read(Reader& r) {
    // Peeking tells the kind without consuming the value. Both ways on must then consume it, or
    // the reader would not stand at the next field.
    if (r.peek() == Reader::Kind::boolean) return r.read_bool();
    // The leniency covers the kind of value, not its syntax: a malformed value still fails the
    // whole read.
    if (auto s = r.skip_value(); !s) return err(std::move(s).error());
    return false;
  }
  static void write(Writer& w, bool v) { w.boolean(v); }
};

struct Sub {
  std::string provider = "mistral";
  bool speakers = false;
};
// Both fields may be missing, so an object with a single key is a complete Sub. LenientSub relies
// on that.
inline auto json_record(tag_t<Sub>) {
  return record<Sub>("Sub", field_or("provider", &Sub::provider), field_or("speakers", &Sub::speakers));
}

// Reads any value; keys whose value their field accepts are taken, the rest
// stay at their defaults; a repeated key counts with its last value.
struct LenientSub {
  static std::string expected() { return "any value"; }
  static ReadResult<Sub> read(Reader& r) {
    // The whole value is built here, so the depth limit applies, unlike for the skipped value of
    // an unknown key.
    auto v = r.read_value(DuplicateKeys::keep_last);
    if (!v) return err(std::move(v).error());
    Sub out;
    // An array gives the defaults too; the positional form of a record is not tried here.
    if (!v->is_object()) return out;
    for (const auto& [key, value] : v->items()) {
      // Each member is read alone in an object of its own, so a refused one can't take the others
      // with it: for {"provider":7,"speakers":true} the provider stays "mistral" while speakers
      // becomes true.
      Value one = Value::object();
      one[key] = value;
      auto tried = read_value_as<Sub>(one);
      if (!tried) continue;
      // Only the field named by the key is copied. The other one in `tried` holds its default and
      // would overwrite a value taken earlier.
      if (key == "provider") out.provider = tried->provider;
      if (key == "speakers") out.speakers = tried->speakers;
    }
    return out;
  }
  static void write(Writer& w, const Sub& v) { write_to(w, v); }
};

struct Top {
  std::optional<std::string> language;
  Limit limit = Limit::twenty_five;
  Sub sub;
  bool live = false;
  std::optional<std::uint64_t> checked;
};
inline auto json_record(tag_t<Top>) {
  // The order of the fields is also that of the array form and of the written text, so ["de"] sets
  // the language.
  return record<Top>("Top", field_or("language", &Top::language), field_or<LimitCodec>("limit", &Top::limit),
                     field_or<LenientSub>("sub", &Top::sub), field_or<LenientBool>("live", &Top::live),
                     field_or("checked", &Top::checked));
}

std::string outcome(std::string_view text) {
  auto r = read<Top>(text);
  return r ? write(*r) : r.error().message();
}

std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonCustomRules, ExpressTheSettingsReadingRules) {
  // Columns count bytes from 1. `{"sub":` takes 7 bytes, so the 127th bracket after it, level 128,
  // is refused at column 134. The 500 levels under `unknown` pass because they are skipped. Top
  // has five fields, so the sixth array value is reported where it starts, at column 25.
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {"[]", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"(["de"])", R"({"language":"de","limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"({"limit":0})", R"({"language":null,"limit":0,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"({"limit":7})", "limit must be 0, 10, 25 or 50, got 7 at line 1 column 10"},
      {R"({"limit":25.0})", "invalid type: floating point `25.0`, expected u16 at line 1 column 13"},
      {R"({"limit":70000})", "invalid value: integer `70000`, expected u16 at line 1 column 14"},
      {R"({"limit":"25"})", "invalid type: string \"25\", expected u16 at line 1 column 13"},
      {R"({"limit":null})", "invalid type: null, expected u16 at line 1 column 13"},
      {R"({"checked":18446744073709551615})",
       R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":18446744073709551615})"},
      {R"({"checked":-1})", "invalid value: integer `-1`, expected u64 at line 1 column 13"},
      {R"({"checked":1.5})", "invalid type: floating point `1.5`, expected u64 at line 1 column 14"},
      {R"({"live":"true"})", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"({"live":true})", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":true,"checked":null})"},
      {R"({"sub":5})", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"({"sub":{"provider":7,"speakers":true,"other":1}})",
       R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":true},"live":false,"checked":null})"},
      {R"({"sub":{"provider":"a","provider":"b"}})",
       R"({"language":null,"limit":25,"sub":{"provider":"b","speakers":false},"live":false,"checked":null})"},
      {R"({"sub":{"provider":"a",}})", "trailing comma at line 1 column 24"},
      {R"({"limit":10,"limit":10})", "duplicate field `limit` at line 1 column 19"},
      {R"({"Limit":7})", R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {R"({"x":{"y":[}})", "expected value at line 1 column 12"},
      {R"([null,25,null,null,null,null])", "trailing characters at line 1 column 25"},
      {"null", "invalid type: null, expected struct Top at line 1 column 4"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      // The outer object is the first level: 126 more are fine, 127 more are not.
      {"{\"sub\":" + nested(126) + "}",
       R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
      {"{\"sub\":" + nested(127) + "}", "recursion limit exceeded at line 1 column 134"},
      {"{\"unknown\":" + nested(500) + "}",
       R"({"language":null,"limit":25,"sub":{"provider":"mistral","speakers":false},"live":false,"checked":null})"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome(text), expected) << text;
}

// The source is a value in memory instead of text, yet LimitCodec's message comes out word for
// word, only without the line and column.
TEST(JsonCustomRules, AParsedArgumentIsReadByTheSameRules) {
  auto bad = read_value_as<Top>(nlohmann::json::parse(R"({"limit":7})"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "limit must be 0, 10, 25 or 50, got 7");
  auto refused = read_value_as<Top>(nlohmann::json("text"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "invalid type: string \"text\", expected struct Top");
}

}  // namespace
}  // namespace talvio::json::testing
