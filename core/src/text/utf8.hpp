// UTF-8 at the level of Unicode scalar values: decoding one step at a time,
// a validity check, lossy repair of outside bytes, counting and cutting by
// scalar values, and encoding a code point.
//
// Every function here accepts arbitrary bytes. Where the input is not valid
// UTF-8, each maximal ill-formed subsequence counts as one U+FFFD (the
// replacement practice the Unicode standard recommends), so counts, cuts and
// the lossy decoding agree with one another.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talvio::text {

inline constexpr char32_t kReplacementChar = U'\uFFFD';

// One decoded step: the scalar value (U+FFFD for an ill-formed sequence),
// how many bytes it took (at least 1 unless the input was empty), and
// whether those bytes were well-formed.
struct Utf8Step {
  char32_t scalar;
  std::size_t length;
  bool valid;
};

// Decodes the scalar value that begins at `pos` (pos < s.size()).
Utf8Step decode_utf8_at(std::string_view s, std::size_t pos);

// True when `s` is well-formed UTF-8 (no surrogates, no overlongs, at most
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// The bytes as UTF-8 text, each ill-formed subsequence replaced by U+FFFD.
// Valid input is returned unchanged.
std::string decode_utf8_lossy(std::string_view bytes);

// Appends the UTF-8 form of `c` (a surrogate or a value above U+10FFFF is
// written as U+FFFD).
void append_utf8(std::string& out, char32_t c);
std::string encode_utf8(char32_t c);

// Number of scalar values in `s`.
std::size_t scalar_count(std::string_view s);

// The longest prefix of `s` holding at most `n` scalar values; never cuts
// inside a sequence.
std::string_view cut_to_scalars(std::string_view s, std::size_t n);

// The decoded scalar values of `s` (lossy).
std::u32string to_scalars(std::string_view s);

// The UTF-8 form of a sequence of scalar values.
std::string from_scalars(std::u32string_view scalars);

}  // namespace talvio::text
