// The token stream under json::Reader (internal to the json folder).
//
// JSON text is scanned into a flat list of tokens with their end offsets:
// well-formed text by a scanner of ours that takes strings in runs, anything
// else (again) by nlohmann-json's SAX parser, whose errors we word ourselves.
// The list ends after the one top-level value, or with an Error token at the first syntax error (a byte-order mark and
// anything after the value included). Because the list stops exactly where a
// streaming parser would have stopped, a reader that pulls tokens from it
// reports the first problem in text order, whether that is a syntax error or
// a typed error of the record being read. The scan is iterative, so deep
// nesting cannot exhaust the stack; depth limits are the reader's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "json/text_values.hpp"

namespace talvio::json::detail {

enum class TokenKind : std::uint8_t {
  Null,
  Bool,
  Int,     // a negative integer that fits in int64
  UInt,    // a non-negative integer that fits in uint64
  Float,   // any other number
  String,
  Key,
  BeginObject,
  EndObject,
  BeginArray,
  EndArray,
  Error,   // text holds the problem; end is the consumed byte count
};

struct Token {
  TokenKind kind = TokenKind::Null;
  bool boolean = false;
  union {
    std::int64_t integer = 0;        // Int
    std::uint64_t unsigned_integer;  // UInt
    double number;                   // Float
  };
  std::string text;     // String and Key: decoded text; Error: the problem
  std::size_t end = 0;  // offset just past the token in the source text
};

// The value of a number token as a double.
inline double number_of(const Token& t) {
  switch (t.kind) {
    case TokenKind::Int: return static_cast<double>(t.integer);
    case TokenKind::UInt: return static_cast<double>(t.unsigned_integer);
    default: return t.number;
  }
}

// A deque: large answers give millions of tokens, and growing a vector
// would move them all again and again.
using TokenList = std::deque<Token>;

// Scans JSON text, its string values as `values` says (keys always
// strictly). Never fails: problems become a final Error token.
TokenList tokenize(std::string_view text, TextValues values = TextValues::strict);

// The same scan through nlohmann's SAX parser alone, which tokenize() uses
// for anything but well-formed text; the tests hold the two side by side.
TokenList tokenize_with_sax(std::string_view text, TextValues values = TextValues::strict);

// The tokens of an already parsed value (end offsets are 0 and unused).
TokenList tokens_of(const nlohmann::json& value);
TokenList tokens_of(const nlohmann::ordered_json& value);

}  // namespace talvio::json::detail
