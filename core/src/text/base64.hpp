// Strict Base64 (RFC 4648, standard alphabet "A-Z a-z 0-9 + /", "=" padding).
//
// The encoder always pads. The decoder accepts only the canonical form: the
// length is a multiple of 4, padding is exactly what the length needs (one
// or two "=" at the very end, nowhere else), the unused bits of the last
// symbol are zero, and there is nothing but alphabet symbols (no line
// breaks, no blanks, no URL-safe "-" or "_").
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace talvio::text {

struct Base64Error {
  // "invalid base64: {}" with the reason and the byte offset where it was
  // found.
  std::string message;
};

std::string base64_encode(std::span<const std::uint8_t> bytes);
std::string base64_encode(std::string_view bytes);

Result<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text);

// The same as base64_decode, with the bytes held in a string.
Result<std::string, Base64Error> base64_decode_to_string(std::string_view text);

}  // namespace talvio::text
