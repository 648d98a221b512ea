// json::Writer: writes JSON text in the program's exact forms.
//
//   compact: no white space at all between tokens.
//   pretty:  each member and element on its own line, two spaces of
//            indentation per level, ": " after a key, an empty object or
//            array written {} or [], and no line break at the end.
//
// Keys are written in the order they are given: records write their fields
// in declared order; std::map members and nlohmann::json objects come out
// sorted by bytes (use them where keys must be in ascending order), and
// nlohmann::ordered_json (json::Value) objects in insertion order. Numbers:
// integers in plain decimal digits (u64 max exactly); a double in the
// shortest form that reads back to the same double (3 as "3.0"); a float in
// the shortest form that reads back to the same float (1.1f as "1.1");
// NaN and infinities, which JSON cannot hold, as null.
// Strings: `"` and `\` escaped, \b \t \n \f \r short, other control
// characters as \u00xx (lowercase hex), everything else (U+007F and
// non-ASCII included) unescaped in UTF-8. Ill-formed UTF-8 is written as
// U+FFFD, never thrown on.
//
//   json::Writer w(json::Style::pretty);
//   w.begin_object();
//   w.key("speed"); w.number(1.1f);
//   w.key("ids"); w.begin_array(); w.number(std::uint64_t{7}); w.end_array();
//   w.end_object();
//   std::string text = w.take();  // {\n  "speed": 1.1,\n  "ids": [\n    7\n  ]\n}
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvio::json {

enum class Style { compact, pretty };

// Number forms on their own (no surrounding JSON).
std::string format_f64(double v);  // "3.0", "0.1", "1e+300"; "null" if not finite
std::string format_f32(float v);   // "1.1", "3.0"; "null" if not finite

class Writer {
 public:
  explicit Writer(Style style = Style::compact) : style_(style) {}

  void null();
  void boolean(bool v);
  template <std::integral T>
    requires(!std::same_as<T, bool> && !std::same_as<T, char>)
  void number(T v) {
    if constexpr (std::is_signed_v<T>) {
      write_int(static_cast<std::int64_t>(v));
    } else {
      write_uint(static_cast<std::uint64_t>(v));
    }
  }
  void number(double v);  // f64 form
  void number(float v);   // f32 form
  void string(std::string_view v);

  void begin_object();
  void key(std::string_view k);
  void end_object();
  void begin_array();
  void end_array();

  // A DOM value, its object members in the value's own order.
  void value(const nlohmann::ordered_json& v);
  void value(const nlohmann::json& v);

  // The text written so far.
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  struct Level {
    bool array;
    std::size_t count;
  };
  void before_value();
  void newline_indent(std::size_t level);
  void write_int(std::int64_t v);
  void write_uint(std::uint64_t v);
  template <class J>
  void write_dom(const J& v);

  Style style_;
  std::string out_;
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Appends `s` as a JSON string literal (quotes included) to `out`.
void append_string_literal(std::string& out, std::string_view s);

// A DOM value as text.
std::string dump(const nlohmann::ordered_json& v, Style style = Style::compact);
std::string dump(const nlohmann::json& v, Style style = Style::compact);

}  // namespace talvio::json
