// Base64: the RFC 4648 test vectors, and refusal of every non-canonical form.
#include "text/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace talvio::text {
namespace {

// Lengths 0 to 6 cover each remainder of three at least twice. One left-over byte gives two
// symbols and "==": f is 0x66, bits 011001 and 10 filled up to 100000, hence Zg==.
TEST(Base64, Rfc4648VectorsBothWays) {
  const std::pair<std::string, std::string> vectors[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, coded] : vectors) {
    EXPECT_EQ(base64_encode(plain), coded);
    auto back = base64_decode_to_string(coded);
    ASSERT_TRUE(back) << coded;
    EXPECT_EQ(*back, plain);
  }
}

TEST(Base64, AllByteValuesRoundTrip) {
  std::vector<std::uint8_t> bytes(256);
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<std::uint8_t>(i);
  const std::string coded = base64_encode(bytes);
  // Symbols 62 and 63 must occur in the text, or the round trip would say nothing about them.
  EXPECT_NE(coded.find('+'), std::string::npos);
  EXPECT_NE(coded.find('/'), std::string::npos);
  auto back = base64_decode(coded);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

TEST(Base64, RefusesNonCanonicalInput) {
  // A wrong length is reported at the text's end, trailing bits at the last data symbol. An
  // invalid symbol goes before a wrong length, as the nine characters with the line break show. In
  // Zh== the h is 100001, whose low four bits belong to no byte and must be zero, or Zg== and Zh==
  // would both decode to f.
  const std::pair<std::string, std::string> cases[] = {
      {"Zg", "invalid base64: length is not a multiple of 4 at offset 2"},     // missing padding
      {"Zg=", "invalid base64: length is not a multiple of 4 at offset 3"},
      {"Zg===", "invalid base64: length is not a multiple of 4 at offset 5"},  // extra padding
      {"Zg==Zg==", "invalid base64: misplaced padding at offset 2"},
      {"Z===", "invalid base64: misplaced padding at offset 1"},
      {"Zm=v", "invalid base64: misplaced padding at offset 2"},
      {"Zh==", "invalid base64: non-zero trailing bits at offset 1"},
      {"Zm9=", "invalid base64: non-zero trailing bits at offset 2"},
      {"Zm9v\nYmFy", "invalid base64: invalid symbol at offset 4"},           // line break
      {"Zm9v YmE", "invalid base64: invalid symbol at offset 4"},
      {"Zm9-", "invalid base64: invalid symbol at offset 3"},                 // URL-safe alphabet
      {"Zm9_", "invalid base64: invalid symbol at offset 3"},
  };
  for (const auto& [text, message] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message, message) << text;
  }
}

// Long input (a speech answer's sound): every padding length round-trips,
// and a stranger anywhere is reported at its own offset, the first of two
// winning, whether it sits in a whole quantum or in the padded last one.
TEST(Base64, LongInputRoundTripsAndNamesTheFirstStranger) {
  // The remainders by three are 0, 1 and 2, so the endings are no padding, "==" and "=".
  for (std::size_t length : {30000u, 30001u, 30002u}) {
    std::string plain(length, '\0');
    // The i / 7 term shifts the pattern from one run of 256 bytes to the next, so a misplaced
    // block would show.
    for (std::size_t i = 0; i < length; ++i) plain[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    const std::string coded = base64_encode(plain);
    auto back = base64_decode_to_string(coded);
    ASSERT_TRUE(back) << length;
    EXPECT_EQ(*back, plain) << length;
  }

  const std::string coded = base64_encode(std::string(30001, 'x'));  // ends in "=="
  // 30001 bytes make 10001 quanta, so n is 40004 and the padded quantum starts at n - 4. It reads
  // eA==, and B in place of A sets a bit that must be zero.
  const std::size_t n = coded.size();
  struct Stranger {
    // Where a case has several edits, the later offset is listed first, so reporting the first
    // stranger cannot come from the order of the edits.
    std::vector<std::pair<std::size_t, char>> put;
    std::string message;
  };
  const Stranger cases[] = {
      {{{0, '*'}}, "invalid base64: invalid symbol at offset 0"},
      {{{17, '\n'}}, "invalid base64: invalid symbol at offset 17"},
      {{{20000, '='}}, "invalid base64: misplaced padding at offset 20000"},
      {{{n - 5, '-'}}, "invalid base64: invalid symbol at offset " + std::to_string(n - 5)},
      {{{n - 4, '_'}}, "invalid base64: invalid symbol at offset " + std::to_string(n - 4)},
      {{{n - 3, '='}}, "invalid base64: misplaced padding at offset " + std::to_string(n - 3)},
      {{{n - 3, '!'}}, "invalid base64: invalid symbol at offset " + std::to_string(n - 3)},
      {{{n - 3, 'B'}}, "invalid base64: non-zero trailing bits at offset " + std::to_string(n - 3)},
      {{{9000, '='}, {400, '*'}}, "invalid base64: invalid symbol at offset 400"},
      {{{n - 3, '*'}, {n - 4, '='}, {12, ' '}}, "invalid base64: invalid symbol at offset 12"},
  };
  for (const auto& c : cases) {
    std::string text = coded;
    // Overwriting in place keeps the length a multiple of 4, so the length error cannot hide the
    // one expected.
    for (const auto& [at, ch] : c.put) text[at] = ch;
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
  }
}

}  // namespace
}  // namespace talvio::text
