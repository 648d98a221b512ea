// White_Space trimming and splitting, scalar counting and cutting, lossy
// UTF-8, lower-casing and the Alphabetic property.
#include "text/unicode.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "text/utf8.hpp"

namespace talvio::text {
namespace {

TEST(WhiteSpace, IsExactlyThe25CodePointsOfTheProperty) {
  std::vector<char32_t> found;
  // The scan runs through every value up to U+10FFFF, surrogates included, in ascending order. One
  // vector comparison therefore catches both a missing and an extra code point.
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    if (is_white_space(c)) found.push_back(c);
  }
  const std::vector<char32_t> expected = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                          0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                          0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                          0x2029, 0x202F, 0x205F, 0x3000};
  EXPECT_EQ(found, expected);
}

// The lossy decoding test uses this type too; there trimmed holds the decoded text.
struct TrimCase {
  std::string in;
  std::string trimmed;
};

TEST(WhiteSpace, TrimRemovesOnlyWhiteSpaceAtBothEnds) {
  const TrimCase cases[] = {
      {"", ""},
      {"  a b  ", "a b"},
      {"\t\n\r\v\fx\n", "x"},
      {"\xC2\xA0nbsp\xC2\xA0", "nbsp"},                          // U+00A0
      {"\xE3\x80\x80ideographic\xE3\x80\x80", "ideographic"},     // U+3000
      {"\xE2\x80\xA8line\xE2\x80\xA9", "line"},                   // U+2028, U+2029
      {"\xC2\x85next", "next"},                                   // U+0085
      {"\xE2\x80\x8Bzwsp\xE2\x80\x8B", "\xE2\x80\x8Bzwsp\xE2\x80\x8B"},  // U+200B is not white space
      {"\xEF\xBB\xBF" "bom", "\xEF\xBB\xBF" "bom"},               // neither is U+FEFF
      {" \xFF ", "\xFF"},                                         // ill-formed bytes are kept
      {" \xC3\xA4 ", "\xC3\xA4"},
  };
  for (const auto& c : cases) EXPECT_EQ(trim(c.in), c.trimmed) << c.in;
  EXPECT_EQ(trim_start("  a  "), "a  ");
  EXPECT_EQ(trim_end("  a  "), "  a");
}

TEST(WhiteSpace, BlankAndWords) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \xE3\x80\x80\n"));
  EXPECT_FALSE(is_blank("\xE2\x80\x8B"));
  // A run of white space separates once, and white space at the ends makes no empty word. The
  // words are views, which stay valid here because the literal has static storage.
  EXPECT_EQ(split_words("  shown\t1700000000  1.0.1\n"),
            (std::vector<std::string_view>{"shown", "1700000000", "1.0.1"}));
  // The literals are split because a hex escape takes in every hex digit that follows, so "\xA0b"
  // would be read as one number.
  EXPECT_EQ(split_words("a\xC2\xA0" "b\xE2\x80\x8B" "c"), (std::vector<std::string_view>{"a", "b\xE2\x80\x8B" "c"}));
  EXPECT_TRUE(split_words(" \n ").empty());
}

TEST(Utf8, CountsAndCutsByScalarValues) {
  // These are 13 bytes but six scalar values, since the combining accent counts by itself. Cutting
  // to 4 ends after the four bytes of the emoji, never inside a sequence.
  const std::string s = "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80" "e\xCC\x81";  // a ä € 😀 e + combining acute
  EXPECT_EQ(scalar_count(s), 6u);
  EXPECT_EQ(cut_to_scalars(s, 0), "");
  EXPECT_EQ(cut_to_scalars(s, 2), "a\xC3\xA4");
  EXPECT_EQ(cut_to_scalars(s, 4), "a\xC3\xA4\xE2\x82\xAC\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_to_scalars(s, 99), s);
  EXPECT_EQ(to_scalars("a\xC3\xA4"), (std::u32string{U'a', U'\u00E4'}));
  EXPECT_EQ(from_scalars(U"\u00E4\U0001F600"), "\xC3\xA4\xF0\x9F\x98\x80");
}

TEST(Utf8, LossyDecodingReplacesEachIllFormedSubsequence) {
  // E2 82 could begin a valid sequence, so the two bytes share one replacement. ED cannot be
  // followed by A0, so ED A0 80 gets three, one for each byte.
  const TrimCase cases[] = {
      {"plain \xC3\xA4", "plain \xC3\xA4"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"a\xC3", "a\xEF\xBF\xBD"},                            // cut short
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},                  // one replacement for a truncated sequence
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},              // overlong
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate
      {"\xF4\x90\x80\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // above U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decode_utf8_lossy(c.in), c.trimmed) << c.in;
    // Well-formed text is the text that lossy decoding leaves unchanged, so one table serves both
    // functions.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.trimmed) << c.in;
  }
  EXPECT_EQ(scalar_count("a\xE2\x82" "b"), 3u);
}

// One character may become two, as U+0130 does, which is why lowercase_scalar returns a string.
// Neighbours are not looked at, so a sigma at a word's end does not get its final form.
TEST(Unicode, FullLowerCasingPerCharacter) {
  EXPECT_EQ(to_lower("WHISPER-1"), "whisper-1");
  EXPECT_EQ(to_lower("\xC4\xB0"), "i\xCC\x87");               // U+0130 gives i + U+0307
  EXPECT_EQ(to_lower("\xC3\x84\xC3\x96\xC3\x9C"), "\xC3\xA4\xC3\xB6\xC3\xBC");
  EXPECT_EQ(to_lower("\xCE\xA3\xCE\xA3"), "\xCF\x83\xCF\x83");  // capital sigma is always σ
  EXPECT_EQ(lowercase_scalar(U'\u0130'), (std::u32string{U'i', U'\u0307'}));
  EXPECT_EQ(lowercase_scalar(U'\u00DF'), std::u32string(1, U'\u00DF'));
}

// The property is not the same as being a letter or a mark: the combining U+0345 has it, the
// combining U+0301 does not.
TEST(Unicode, AlphabeticProperty) {
  // The cast makes a failure print the code point's number; C++20 deletes streaming a char32_t to
  // a narrow stream.
  for (char32_t c : {U'a', U'Z', U'\u00AA', U'\u00E4', U'\u4E00', U'\u0345'}) EXPECT_TRUE(is_alphabetic(c)) << static_cast<std::uint32_t>(c);
  for (char32_t c : {U'1', U'_', U' ', U'\u00A9', U'\u0301', U'-'}) EXPECT_FALSE(is_alphabetic(c)) << static_cast<std::uint32_t>(c);
}

}  // namespace
}  // namespace talvio::text
