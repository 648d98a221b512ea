/*
 * Decodes and encodes UTF-8, with decode_utf8_at as the one place that judges bytes. Validation,
 * counting, cutting and conversion loop over it and move on by the length it returns, so they
 * agree on where each character or ill-formed run ends. In the other direction, append_utf8 does
 * the encoding for the single-character and whole-string forms. No state is kept between calls.
 */
#include "text/utf8.hpp"

namespace talvio::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

Utf8Step decode_utf8_at(std::string_view s, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  const std::size_t left = s.size() - pos;
  // The first byte is read without a bounds check, which is why callers test pos < s.size() first.
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1, true};

  // Number of continuation bytes and the allowed range of the first one
  // (this excludes overlongs, surrogates and values above U+10FFFF).
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    // After 0xE0, a second byte below 0xA0 would encode a value under 0x800, which has a shorter
    // form. After 0xED, one above 0x9F would give a surrogate: ED A0 80 would be U+D800.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacementChar, 1, false};
  }

  std::size_t i = 1;
  for (; i <= need; ++i) {
    if (i >= left) return {kReplacementChar, i, false};
    const unsigned char b = p[i];
    const bool in_range = (i == 1) ? (b >= lo && b <= hi) : is_continuation(b);
    // The offending byte is not consumed, since it may start the next character: E2 82 41 yields
    // one U+FFFD of length 2, then "A".
    if (!in_range) return {kReplacementChar, i, false};
    // Six bits join per byte. For E2 82 AC, cp goes from 0x2 to 0x82 to 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The loop leaves i at need + 1, the full length including the lead byte.
  return {cp, i, true};
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    if (!step.valid) return false;
    pos += step.length;
  }
  return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  for (std::size_t pos = 0; pos < bytes.size();) {
    const Utf8Step step = decode_utf8_at(bytes, pos);
    if (step.valid) {
      out.append(bytes.substr(pos, step.length));
    } else {
      append_utf8(out, kReplacementChar);
    }
    pos += step.length;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  // Replacing before the width is chosen keeps the output well-formed for any argument.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string encode_utf8(char32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

std::size_t scalar_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < s.size(); ++n) pos += decode_utf8_at(s, pos).length;
  return n;
}

std::string_view cut_to_scalars(std::string_view s, std::size_t n) {
  std::size_t pos = 0;
  // If n exceeds the number of scalar values, the loop stops at the end and the whole text is
  // returned.
  for (std::size_t k = 0; k < n && pos < s.size(); ++k) pos += decode_utf8_at(s, pos).length;
  return s.substr(0, pos);
}

std::u32string to_scalars(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  for (std::size_t pos = 0; pos < s.size();) {
    const Utf8Step step = decode_utf8_at(s, pos);
    out.push_back(step.scalar);
    pos += step.length;
  }
  return out;
}

std::string from_scalars(std::u32string_view scalars) {
  std::string out;
  out.reserve(scalars.size());
  for (char32_t c : scalars) append_utf8(out, c);
  return out;
}

}  // namespace talvio::text
