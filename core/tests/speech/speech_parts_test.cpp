#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "speech_parts.hpp"
#include "text/utf8.hpp"

namespace talvio {
namespace {

std::vector<std::string> split(std::string_view text, PartLimits limits) {
  return split_speech_parts(text, [&](std::string_view c) { return part_fits(limits, c); });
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

}  // namespace
}  // namespace talvio
