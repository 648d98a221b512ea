// Text that is not well-formed, as a provider's answer may hold it inside a
// JSON string, and what it reads as there (each lone surrogate escape and
// each maximal ill-formed UTF-8 subsequence one U+FFFD, as a browser reads
// it), beside well-formed pieces that must come through as they are.
// Shared by the suites of every reader of provider answers and of the
// stored files, which refuse the ill-formed ones.
#pragma once

#include <string>
#include <vector>

namespace talvio::testing {

struct Piece {
  const char* name;
  // As it stands between the quotes of a JSON string.
  std::string in_json;
  std::string reads_as;
  bool well_formed;
};

inline const std::string kReplacement = "\xEF\xBF\xBD";

inline const std::vector<Piece> kIllFormedPieces = {
    {"a lone high surrogate", "a\\ud800b", "a" + kReplacement + "b", false},
    {"a lone low surrogate", "a\\uDC00b", "a" + kReplacement + "b", false},
    {"a reversed pair", "\\udc00\\ud800", kReplacement + kReplacement, false},
    {"a high surrogate before a plain escape", "\\ud800\\u0041", kReplacement + "A", false},
    {"a high surrogate at the end", "x\\ud800", "x" + kReplacement, false},
    {"a high surrogate before a pair", "\\ud800\\ud83d\\ude00", kReplacement + "\xF0\x9F\x98\x80", false},
    {"the byte 0x80", "a\x80" "b", "a" + kReplacement + "b", false},
    {"the byte 0xFF", "\xFF", kReplacement, false},
    {"an overlong slash (C0 AF)", "\xC0\xAF", kReplacement + kReplacement, false},
    {"an overlong of three bytes (E0 80 AF)", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement, false},
    {"an encoded surrogate (ED A0 80)", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement, false},
    {"a sequence cut short at the end", "a\xE2\x82", "a" + kReplacement, false},
    {"a valid pair", "\\ud83d\\ude00", "\xF0\x9F\x98\x80", true},
    {"valid bytes", "\xC3\xA4\xE2\x82\xAC", "\xC3\xA4\xE2\x82\xAC", true},
};

// Whether the piece can travel in a WebSocket text frame, which must be
// UTF-8: an escape can, ill-formed bytes cannot.
inline bool fits_a_text_frame(const Piece& p) {
  if (p.well_formed) return true;
  for (char c : p.in_json) {
    if ((static_cast<unsigned char>(c) & 0x80) != 0) return false;
  }
  return true;
}

// A few of them, for tests that pass each through a server: a lone
// surrogate escape, an ill-formed byte, a sequence cut short, a valid pair.
inline std::vector<Piece> some_ill_formed_pieces() {
  return {kIllFormedPieces[0], kIllFormedPieces[6], kIllFormedPieces[11], kIllFormedPieces[12]};
}

}  // namespace talvio::testing
