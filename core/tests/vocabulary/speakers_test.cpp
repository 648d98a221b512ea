/*
 * Runs format_speakers over labelled, timed segments and compares the whole text it returns. The
 * cases fix how segments are ordered by start, how speakers are numbered by first appearance, and
 * when a speaker with little time is folded into a neighbour.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "speakers.hpp"

namespace talvio {
namespace {

using Segs = std::vector<SpeakerSegment>;

TEST(FormatSpeakers, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    Segs segments;
    std::string want;
  };
  // In "minor folded in", B has 1 of 101 time units, so its text joins A's; one speaker is then
  // left and no label is printed. In the tie case B spans 50 to 51 and touches both A and C, and
  // the earlier one takes it.
  const Case cases[] = {
      {"empty", {}, ""},
      {"all blank", {{"A", "  ", 0, 1}, {"B", "\n\u3000", 1, 2}}, ""},
      {"one speaker", {{"A", "Hello", 0, 1}, {"A", " world ", 1, 2}, {"A", "again", 2, 3}},
       "Hello world again"},
      {"turns", {{"A", "Hi", 0, 10}, {"B", "Hello", 10, 20}, {"A", "Bye", 20, 30}},
       "Speaker 1: Hi\n\nSpeaker 2: Hello\n\nSpeaker 1: Bye"},
      {"reverse input", {{"A", "Bye", 20, 30}, {"B", "Hello", 10, 20}, {"A", "Hi", 0, 10}},
       "Speaker 1: Hi\n\nSpeaker 2: Hello\n\nSpeaker 1: Bye"},
      {"minor folded in", {{"A", "long", 0, 100}, {"B", "short", 100, 101}}, "long short"},
      {"minor ties go to the earlier main",
       {{"A", "a", 0, 50}, {"B", "b", 50, 51}, {"C", "c", 51, 100}},
       "Speaker 1: a b\n\nSpeaker 2: c"},
      {"zero times: all main", {{"A", "x", 0, 0}, {"B", "y", 0, 0}},
       "Speaker 1: x\n\nSpeaker 2: y"},
      {"equal starts keep input order", {{"B", "first", 5, 6}, {"A", "second", 5, 6}},
       "Speaker 1: first\n\nSpeaker 2: second"},
      {"end before start counts 0 but keeps its place",
       {{"A", "a", 0, 10}, {"B", "b", 10, 5}, {"C", "c", 12, 20}},
       "Speaker 1: a b\n\nSpeaker 2: c"},
      {"labels are exact bytes", {{"0:speaker_0", "x", 0, 5}, {"1:speaker_0", "y", 5, 10}},
       "Speaker 1: x\n\nSpeaker 2: y"},
      {"NaN start sorts last", {{"A", "late", nan, 1}, {"B", "early", 0, 1}, {"A", "mid", 1, 2}},
       "Speaker 1: early\n\nSpeaker 2: mid late"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_speakers(c.segments, "Speaker"), c.want) << c.name;
}

TEST(FormatSpeakers, TenthSpeakerAndWord) {
  Segs segs;
  // Ten equal turns of 10 give each speaker the same share, so none is folded away and the last is
  // numbered 10.
  for (int i = 0; i < 10; ++i)
    segs.push_back({"L" + std::to_string(i), "t" + std::to_string(i), i * 10.0, i * 10.0 + 10});
  const std::string out = format_speakers(segs, "Persona");
  EXPECT_NE(out.find("Persona 10: t9"), std::string::npos) << out;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // check.
  EXPECT_EQ(out.rfind("Persona 1: t0", 0), 0u);
  EXPECT_EQ(out.back(), '9');  // no trailing line break
}

}  // namespace
}  // namespace talvio
