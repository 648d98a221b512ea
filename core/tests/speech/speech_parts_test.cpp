#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "speech_parts.hpp"
#include "text/utf8.hpp"

namespace talvio {
namespace {

// Splits through both ways the limits can be given, the predicate that sees
// every candidate built and the limits that measure it from its pieces,
// which must agree on every text.
std::vector<std::string> split(std::string_view text, PartLimits limits) {
  auto by_predicate = split_speech_parts(text, [&](std::string_view c) { return part_fits(limits, c); });
  auto by_limits = split_speech_parts(text, limits);
  EXPECT_EQ(by_limits, by_predicate) << "limits " << limits.max_chars << " for " << text.substr(0, 80);
  return by_limits;
}

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PartFits, BoundsAreInclusive) {
  EXPECT_TRUE(part_fits({3, std::nullopt}, "abc"));
  EXPECT_FALSE(part_fits({3, std::nullopt}, "abcd"));
  EXPECT_TRUE(part_fits({3, std::nullopt}, "äöü"));  // characters, not bytes
  EXPECT_TRUE(part_fits({10, 6}, "äöü"));
  EXPECT_FALSE(part_fits({10, 5}, "äöü"));
}

TEST(SpeechParts, WholeTextsAndParagraphs) {
  const PartLimits wide{1500, std::nullopt};
  struct Case {
    std::string text;
    std::vector<std::string> parts;
  };
  const Case cases[] = {
      {"", {}},
      {" \n\t\n\n  ", {}},
      {"a\n\n\n\n b ", {"a\n\nb"}},
      {"line one\nline two", {"line one\nline two"}},
      {"a\r\n\r\nb", {"a\r\n\r\nb"}},  // no paragraph break
      {"a\n\n\nb", {"a\n\nb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split(c.text, wide), c.parts) << c.text;

  const std::string p1000 = repeat("x", 1000);
  EXPECT_EQ(split(p1000 + "\n\n" + p1000, wide), (std::vector<std::string>{p1000, p1000}));
  const std::string p700 = repeat("y", 700);
  auto joined = split(p700 + "\n\n" + p700, wide);
  ASSERT_EQ(joined.size(), 1u);
  EXPECT_EQ(joined[0].size(), 1402u);
}

TEST(SpeechParts, SentencesOfAnOverlongParagraph) {
  // Each sentence fits, two together do not: the sentence ends are visible.
  const PartLimits limits{20, std::nullopt};
  EXPECT_EQ(split("Wait... really? Yes it is.", {14, std::nullopt}),
            (std::vector<std::string>{"Wait...", "really?", "Yes it is."}));
  EXPECT_EQ(split("Pi is 3.14 exactly. Next one!", limits),
            (std::vector<std::string>{"Pi is 3.14 exactly.", "Next one!"}));
  EXPECT_EQ(split("He said \"Go.\" Then left… fast.", {14, std::nullopt}),
            (std::vector<std::string>{"He said \"Go.\"", "Then left…", "fast."}));
  EXPECT_EQ(split("你好。世界！再见？好", {3, std::nullopt}),
            (std::vector<std::string>{"你好。", "世界！", "再见？", "好"}));
}

TEST(SpeechParts, WordsAreRejoinedWithSingleSpaces) {
  EXPECT_EQ(split("one\ttwo  three four", {9, std::nullopt}),
            (std::vector<std::string>{"one two", "three", "four"}));
}

TEST(SpeechParts, OverlongWordIsCutAndItsRestJoinsTheNextWords) {
  const std::string word = repeat("w", 4000);
  auto parts = split(word + " tail words", {1500, std::nullopt});
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 1500u);
  EXPECT_EQ(parts[1].size(), 1500u);
  EXPECT_EQ(parts[2], repeat("w", 1000) + " tail words");
}

TEST(SpeechParts, ByteLimitIsKept) {
  const std::string text = repeat("€", 2000);  // 3 bytes each
  auto parts = split(text, {2500, 4800});
  ASSERT_GT(parts.size(), 1u);
  std::string whole;
  for (const auto& p : parts) {
    EXPECT_LE(p.size(), 4800u);
    EXPECT_TRUE(text::is_valid_utf8(p));
    whole += p;
  }
  EXPECT_EQ(whole, text);
}

TEST(SpeechParts, NothingFitsStillEnds) {
  EXPECT_EQ(split("abc", {0, std::nullopt}), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(SpeechParts, CutsOfAWordLongerThanTheProbedPrefixes) {
  // A piece is found among the first 10000 characters of the rest, however
  // large the limit; a small limit cuts a long word into many pieces.
  const std::string word = repeat("k", 25000);
  struct Case {
    PartLimits limits;
    std::vector<std::size_t> sizes;
  };
  const Case cases[] = {
      {{12000, std::nullopt}, {10000, 10000, 5000}},
      {{9999, std::nullopt}, {9999, 9999, 5002}},
      {{30000, 12000}, {10000, 10000, 5000}},
  };
  for (const auto& c : cases) {
    auto parts = split(word, c.limits);
    std::vector<std::size_t> sizes;
    for (const auto& p : parts) sizes.push_back(p.size());
    EXPECT_EQ(sizes, c.sizes) << c.limits.max_chars;
  }
  auto small = split(word, {7, std::nullopt});
  ASSERT_EQ(small.size(), 3572u);  // 3571 pieces of 7 and the last 3
  EXPECT_EQ(small.back(), "kkk");
}

TEST(SpeechParts, LimitTestsComeInTextOrder) {
  // The whole paragraph, each sentence (an over-long one with its word
  // candidates and cut probes), the chunk candidates, then the packing of
  // the paragraph's pieces into parts.
  std::vector<std::string> asked;
  auto fits = [&](std::string_view c) {
    asked.emplace_back(c);
    return part_fits({6, std::nullopt}, c);
  };
  auto parts = split_speech_parts("Ab. Cdefghi jk.", fits);
  EXPECT_EQ(parts, (std::vector<std::string>{"Ab.", "Cdefgh", "i jk."}));
  const std::vector<std::string> expected = {
      "Ab. Cdefghi jk.",                        // the paragraph
      "Ab.",          "Cdefghi jk.",            // its sentences
      "Cdefghi",                                // the first word alone
      "Cdef",         "Cdefgh", "Cdefghi",      // the bisection of its cut
      "i jk.",                                  // its rest joined with the next word
      "Ab.",          "Ab. Cdefgh", "Cdefgh i jk.",  // packing the chunks
      "Ab.",          "Ab.\n\nCdefgh", "Cdefgh\n\ni jk.",  // packing the parts
  };
  EXPECT_EQ(asked, expected);
}

TEST(SpeechParts, LimitsAgreeWithThePredicateOnRandomTexts) {
  // Pieces chosen to meet every rule: paragraph breaks, carriage returns,
  // sentence marks with and without white space after them, the marks that
  // end a sentence alone, wide white space, multi-byte characters and bytes
  // that are not UTF-8.
  const std::string_view pieces[] = {"a",      "bc",     " ",      "  ",      "\t",     "\n",     "\n\n",
                                     "\r\n", ".",      "!",      "?",       "\u2026", "\u3002", "\uFF01",
                                     "\u00A0", "\u3000", "\u20AC", "\u00E4", "\"",      "3.14",   "\xF0\x9F\x98\x80",
                                     "\xFF",  "\xE2\x82", "word", "Sentence. ", "\u2028"};
  std::mt19937 random(20261216);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int length = static_cast<int>(random() % 50);
    for (int i = 0; i < length; ++i) {
      if (random() % 12 == 0) {
        text += repeat("z", random() % 40);
      } else {
        text += pieces[random() % std::size(pieces)];
      }
    }
    PartLimits limits{random() % 30, std::nullopt};
    if (random() % 2) limits.max_bytes = random() % 50;
    split(text, limits);
    if (HasFailure()) break;
  }
}

}  // namespace
}  // namespace talvio
