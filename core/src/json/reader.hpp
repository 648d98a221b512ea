// json::Reader: the strict, pull-style reader for JSON that comes from
// outside (provider answers, settings.json, command arguments).
//
// Compared with nlohmann-json on its own it
//   - refuses a byte-order mark and anything but white space after the value
//     ("trailing characters"),
//   - limits the nesting of the arrays and objects it reads (127 levels by
//     default, the outer value counting as the first; skipped values have
//     no limit),
//   - never coerces: a string is never a number, a bool never a number, an
//     unsigned integer refuses negatives, fractions and floats,
//   - reports every problem with line and column (see json/error.hpp) in the
//     texts "invalid type: {}, expected {}", "invalid value: {}, expected {}",
//     "missing field `{}`", "duplicate field `{}`",
//     "invalid length {}, expected {}", "trailing characters",
//     "recursion limit exceeded", "EOF while parsing a value", ...
//   - reports the first problem in text order, as a streaming parser would,
//   - reads a string that is not well-formed text (a lone surrogate escape,
//     ill-formed UTF-8) as a syntax error, or, for a provider's answer, a
//     string value with each such piece as U+FFFD (json/text_values.hpp).
//
// Most code does not use the Reader directly but json::read<T>(text) with a
// record descriptor (json/record.hpp), or json::read_value_as<T>(value) for
// a value parsed elsewhere (which also gives strict typed getters on a DOM:
// read_value_as<std::uint64_t>(v) refuses 1.5, -1 and "1", where
// nlohmann's get<> would convert). The Reader is for custom field rules:
//
//   ReadResult<HistoryLimit> read_history_limit(json::Reader& r) {
//     auto n = r.read_unsigned<std::uint16_t>();
//     if (!n) return err(std::move(n).error());
//     if (*n != 0 && *n != 10 && *n != 25 && *n != 50)
//       return err(r.error_at_last("history limit must be 0, 10, 25 or 50, got " + std::to_string(*n)));
//     ...
//   }
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/error.hpp"
#include "json/text_values.hpp"
#include "json/tokens.hpp"

namespace talvio::json {

// The DOM value of the program: keys keep their order of insertion.
using Value = nlohmann::ordered_json;

// What a repeated key in one object does when read as a Value.
enum class DuplicateKeys { reject, keep_last };

inline constexpr std::size_t kDefaultMaxDepth = 127;

class Reader {
 public:
  // Reads JSON text. The text must outlive the reader (positions are worked
  // out from it when an error is reported).
  explicit Reader(std::string_view text, std::size_t max_depth = kDefaultMaxDepth);
  // The same, with string values read as `values` says (keys always
  // strictly).
  Reader(std::string_view text, TextValues values, std::size_t max_depth = kDefaultMaxDepth);
  // Reads an already parsed value (nlohmann::json or ordered_json); errors
  // then carry no position. A template, so that a std::string argument
  // never converts to a DOM value and always means JSON text.
  template <class J>
    requires(std::is_same_v<J, nlohmann::json> || std::is_same_v<J, nlohmann::ordered_json>)
  explicit Reader(const J& value, std::size_t max_depth = kDefaultMaxDepth)
      : tokens_(detail::tokens_of(value)), max_depth_(max_depth) {}

  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The kind of the next value, without consuming it. `invalid` when the
  // input is malformed at this point (any read then reports why).
  enum class Kind { null, boolean, number, string, array, object, invalid };
  Kind peek() const;

  // ---- scalars (each consumes one value or fails) ------------------------
  ReadResult<std::string> read_string();  // expected "a string"
  ReadResult<bool> read_bool();           // expected "a boolean"
  ReadResult<double> read_f64();          // any number; expected "f64"
  ReadResult<float> read_f32();           // any number within f32 range; "f32"

  // An integer in the range of T; a fraction (even 25.0) is refused.
  // Expected texts "u8", "u16", "u32", "u64", "i8" ... "i64".
  template <class T>
  ReadResult<T> read_unsigned();
  template <class T>
  ReadResult<T> read_signed();

  // Consumes a null if one comes next; true when it did.
  bool take_null();

  // ---- whole values -------------------------------------------------------
  // Reads the next value into a DOM (depth limit applies).
  ReadResult<Value> read_value(DuplicateKeys duplicates = DuplicateKeys::reject);
  // Skips the next value; it must be well-formed, at any depth.
  ReadStatus skip_value();
  // After the top-level value: only white space may follow.
  ReadStatus finish();

  // ---- structure ----------------------------------------------------------
  // Consume "{" or "[" (else "invalid type: {}, expected {expected}").
  ReadStatus begin_object(std::string_view expected);
  ReadStatus begin_array(std::string_view expected);
  // Inside an object: the next key, or nullopt after consuming "}".
  ReadResult<std::optional<std::string>> next_key();
  // Inside an array: true when an element follows (not consumed), false
  // after consuming "]".
  ReadResult<bool> next_element();

  // ---- errors ---------------------------------------------------------------
  // A problem at the token consumed last (a key, a closing bracket, a value).
  ReadError error_at_last(std::string problem) const;
  // A problem at the start of the next token (e.g. an extra array element).
  ReadError error_at_next(std::string problem) const;
  // "invalid type: {what comes next}, expected {expected}" at the next
  // token, or the syntax error found there. Consumes nothing.
  ReadError invalid_type(std::string_view expected) const;
  // "invalid value: {what was consumed last}, expected {expected}", for a
  // number or boolean just read (read_string hands its text over, so name
  // a refused string in a message of your own).
  ReadError invalid_value_last(std::string_view expected) const;

  // How the next value is named in a type error ("null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence",
  // "map").
  std::string describe_next() const;

 private:
  using Token = detail::Token;
  using TokenKind = detail::TokenKind;

  const Token* next_token() const;
  const Token& take();
  ReadError token_error(const Token& t) const;
  ReadError error_at_offset(std::string problem, std::size_t consumed) const;
  ReadStatus enter(std::string_view expected, TokenKind open);
  template <class T>
  ReadResult<T> read_integer(std::string_view expected);
  static std::string describe(const Token& t);

  std::string_view source_;
  bool has_positions_ = false;
  detail::TokenList tokens_;
  std::size_t next_ = 0;
  std::size_t depth_ = 0;
  std::size_t max_depth_ = kDefaultMaxDepth;
};

namespace detail {
template <class T>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<T>;
  if constexpr (sizeof(T) == 1) return s ? "i8" : "u8";
  if constexpr (sizeof(T) == 2) return s ? "i16" : "u16";
  if constexpr (sizeof(T) == 4) return s ? "i32" : "u32";
  return s ? "i64" : "u64";
}
}  // namespace detail

template <class T>
ReadResult<T> Reader::read_integer(std::string_view expected) {
  const Token* t = next_token();
  if (t == nullptr || (t->kind != TokenKind::Int && t->kind != TokenKind::UInt)) return err(invalid_type(expected));
  const Token& tok = take();
  if (tok.kind == TokenKind::UInt) {
    if (tok.unsigned_integer > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return err(invalid_value_last(expected));
    }
    return static_cast<T>(tok.unsigned_integer);
  }
  if constexpr (std::is_signed_v<T>) {
    if (tok.integer < static_cast<std::int64_t>(std::numeric_limits<T>::min())) return err(invalid_value_last(expected));
    return static_cast<T>(tok.integer);
  } else {
    return err(invalid_value_last(expected));  // a negative integer
  }
}

template <class T>
ReadResult<T> Reader::read_unsigned() {
  static_assert(std::is_unsigned_v<T> && !std::is_same_v<T, bool>);
  return read_integer<T>(detail::integer_name<T>());
}

template <class T>
ReadResult<T> Reader::read_signed() {
  static_assert(std::is_signed_v<T> && std::is_integral_v<T>);
  return read_integer<T>(detail::integer_name<T>());
}

// Parses a whole JSON text into a Value under the reader's rules (no
// byte-order mark, nothing after the value, depth limit).
ReadResult<Value> parse_value(std::string_view text, DuplicateKeys duplicates = DuplicateKeys::reject,
                              std::size_t max_depth = kDefaultMaxDepth);
// The same, with string values read as `values` says.
ReadResult<Value> parse_value(std::string_view text, TextValues values,
                              DuplicateKeys duplicates = DuplicateKeys::reject,
                              std::size_t max_depth = kDefaultMaxDepth);

}  // namespace talvio::json
