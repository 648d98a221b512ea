// The token stream under json::Reader (internal to the json folder).
//
// JSON text is scanned once by nlohmann-json's SAX parser into a flat list of
// tokens with their end offsets. The list ends after the one top-level value,
// or with an Error token at the first syntax error (a byte-order mark and
// anything after the value included). Because the list stops exactly where a
// streaming parser would have stopped, a reader that pulls tokens from it
// reports the first problem in text order, whether that is a syntax error or
// a typed error of the record being read. The scan is iterative, so deep
// nesting cannot exhaust the stack; depth limits are the reader's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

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
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  double number = 0;
  std::string text;     // String and Key: decoded text; Error: the problem
  std::size_t end = 0;  // offset just past the token in the source text
};

// Scans JSON text. Never fails: problems become a final Error token.
std::vector<Token> tokenize(std::string_view text);

// The tokens of an already parsed value (end offsets are 0 and unused).
std::vector<Token> tokens_of(const nlohmann::json& value);
std::vector<Token> tokens_of(const nlohmann::ordered_json& value);

}  // namespace talvio::json::detail
