/*
 * Walks UTF-8 text one decoded step at a time to classify, trim, split and lower-case it. The
 * loops advance by the length that decode_utf8_at reports, which is at least 1 inside the text, so
 * they end even on ill-formed bytes. Trimming and splitting return views into the caller's bytes,
 * which must outlive the result. Lower-casing builds a new string, sending non-ASCII characters
 * through lowercase_scalar and append_utf8.
 */
#include "text/unicode.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include "text/utf8.hpp"

namespace talvio::text {

bool is_white_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x20: case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Utf8Step step = decode_utf8_at(s, pos);
    if (!step.valid || !is_white_space(step.scalar)) break;
    pos += step.length;
  }
  return s.substr(pos);
}

std::string_view trim_end(std::string_view s) {
  // Walk forward so that ill-formed bytes are judged the same way in both
  // directions; remember where the last non-white character ended.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    pos += step.length;
    // An ill-formed step counts as content, so a stray 0xFF byte after the last word is kept and
    // only the blanks behind it are cut.
    if (!step.valid || !is_white_space(step.scalar)) end = pos;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) { return trim_end(trim_start(s)); }

bool is_blank(std::string_view s) { return trim_start(s).empty(); }

std::vector<std::string_view> split_words(std::string_view s) {
  std::vector<std::string_view> words;
  std::size_t start = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    const bool white = step.valid && is_white_space(step.scalar);
    if (white && in_word) {
      words.push_back(s.substr(start, pos - start));
      in_word = false;
    } else if (!white && !in_word) {
      start = pos;
      in_word = true;
    }
    pos += step.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.push_back(s.substr(start));
  return words;
}

bool is_alphabetic(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) != 0;
}

std::u32string lowercase_scalar(char32_t c) {
  if (c < 0x80) {
    return std::u32string(1, (c >= U'A' && c <= U'Z') ? c + 32 : c);
  }
  // These values must leave here, because U16_APPEND_UNSAFE does not check what it is given.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::u32string(1, kReplacementChar);

  UChar src[2];
  int32_t src_len = 0;
  U16_APPEND_UNSAFE(src, src_len, static_cast<UChar32>(c));
  // A lone code point has no context, so the full mapping of the root
  // locale is exactly the character's own mapping. No mapping is longer
  // than three code points; 8 UTF-16 units are plenty.
  UChar dst[8];
  UErrorCode status = U_ZERO_ERROR;
  // The empty locale name selects ICU's root locale; a null pointer would select the process
  // default and make the result depend on the machine.
  const int32_t n = u_strToLower(dst, 8, src, src_len, "", &status);
  if (U_FAILURE(status) || n <= 0 || n > 8) return std::u32string(1, c);

  std::u32string out;
  for (int32_t i = 0; i < n;) {
    UChar32 cp;
    U16_NEXT(dst, i, n, cp);
    out.push_back(static_cast<char32_t>(cp));
  }
  return out;
}

std::string to_lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    pos += step.length;
    // An ill-formed step carries U+FFFD, so it takes the path below and comes out as three bytes.
    // The result can therefore be longer than the input.
    if (step.scalar < 0x80) {
      const char ch = static_cast<char>(step.scalar);
      out.push_back((ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch);
      continue;
    }
    for (char32_t l : lowercase_scalar(step.scalar)) append_utf8(out, l);
  }
  return out;
}

}  // namespace talvio::text
