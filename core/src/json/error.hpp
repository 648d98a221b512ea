// The error of every JSON reading: a problem text and, when the input was
// JSON text, the line and column where reading stopped.
//
// Positions: lines count from 1; the column is the number of bytes of the
// line consumed when the problem was found, so it names the last byte of
// the offending token (the opening bracket for an array or object, the
// closing quote for a string). At the end of the input it counts every
// byte of the last line, so an empty text fails at line 1 column 0.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "util/result.hpp"

namespace talvio::json {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
  bool operator==(const Position&) const = default;
};

struct ReadError {
  // The problem alone, e.g. "missing field `id`".
  std::string problem;
  // Absent when reading an already parsed value.
  std::optional<Position> position;

  // "{problem} at line {line} column {column}", or the problem alone when
  // there is no position. This is the text shown to users.
  std::string message() const;
};

template <class T>
using ReadResult = Result<T, ReadError>;
using ReadStatus = Status<ReadError>;

}  // namespace talvio::json
