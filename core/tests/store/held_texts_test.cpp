// Texts held in memory when no write of them landed: what a take answers
// over the draft on disk, what a retry may write, and what counts as lost.
#include <gtest/gtest.h>

#include "store/held_texts.hpp"

namespace talvio {
namespace {

using Mark = HeldTexts::Mark;

TEST(JoinWithSpace, JoinsAsThePageDoes) {
  struct Case {
    const char* a;
    const char* b;
    const char* joined;
  };
  const Case cases[] = {
      {"old", "new", "old new"},
      {"old ", "new", "old new"},
      {"old", " new", "old new"},
      {"", "new", "new"},
      {"old", "", "old"},
      {"old\n", "new", "old\nnew"},
      {"old\u3000", "new", "old\u3000new"},   // a wide space ends the first
      {"old\ufeff", "new", "old\ufeffnew"},   // the page counts U+FEFF as space
      {"old\u0085", "new", "old\u0085 new"},  // and U+0085 not
      {"\xc3", "new", "\xc3 new"},            // a cut-off character is no space
      {"Grüße", "über", "Grüße über"},
  };
  for (const auto& c : cases) EXPECT_EQ(join_with_space(c.a, c.b), c.joined) << c.a << "|" << c.b;
}

// A page's failed writes stand for everything before them; the next page's
// take gets the newest, without the disk, and its landed write lets go of
// them; a write older than the held texts lets go of nothing newer.
TEST(HeldTexts, FailedWritesReplaceOneAnotherUntilAWriteLands) {
  HeldTexts held;
  EXPECT_TRUE(held.needs_disk(1));
  EXPECT_EQ(held.over(1, Draft{"disk", ""}), (Draft{"disk", ""}));
  held.not_written(Mark{1, 10}, Draft{"disk one", ""});
  held.not_written(Mark{1, 12}, Draft{"disk one two", "s"});
  held.not_written(Mark{1, 11}, Draft{"older, came late", ""});
  EXPECT_TRUE(held.holds_texts());
  EXPECT_FALSE(held.holds_unread());
  EXPECT_FALSE(held.needs_disk(2)) << "the failed texts hold the disk's";
  EXPECT_EQ(held.over(2, Draft{"disk", ""}), (Draft{"disk one two", "s"}));
  EXPECT_EQ(held.over(2, std::nullopt), (Draft{"disk one two", "s"}));
  ASSERT_TRUE(held.writable());
  EXPECT_EQ(held.writable()->at, (Mark{1, 12}));

  held.written(Mark{1, 11});
  EXPECT_TRUE(held.holds_texts()) << "an older write that landed let go of newer texts";
  held.written(Mark{2, 3});
  EXPECT_FALSE(held.holds_texts());
  EXPECT_FALSE(held.writable());
  EXPECT_TRUE(held.needs_disk(2));
}

// Texts handed over before the draft was read are joined after it, in the
// order of their pages; the page that handed them over is not given them
// back; a hand-over never becomes writable on its own.
TEST(HeldTexts, HandOversAreJoinedAfterTheDraftAndNeverWrittenOverIt) {
  HeldTexts held;
  held.hand_over(Mark{1, 5}, Draft{"typed", ""});
  held.hand_over(Mark{1, 7}, Draft{"typed more", ""});
  EXPECT_TRUE(held.holds_unread());
  EXPECT_TRUE(held.holds_texts());
  EXPECT_FALSE(held.writable()) << "a hand-over could be written over the unread draft";
  EXPECT_FALSE(held.holds_for(1)) << "its own page is given its hand-over back";
  EXPECT_EQ(held.over(1, Draft{"old", "old speech"}), (Draft{"old", "old speech"}));
  EXPECT_TRUE(held.needs_disk(2));
  EXPECT_EQ(held.over(2, Draft{"old", "old speech"}), (Draft{"old typed more", "old speech"}));
  EXPECT_EQ(held.over(2, std::nullopt), (Draft{"typed more", ""}));

  held.hand_over(Mark{2, 9}, Draft{"second", "read"});
  EXPECT_EQ(held.over(3, Draft{"old", ""}), (Draft{"old typed more second", "read"}));
  // The second page read the draft (with the first page's texts) and could
  // write nothing: its texts stand for all of them, no disk needed.
  held.not_written(Mark{2, 11}, Draft{"old typed more second!", "read"});
  EXPECT_FALSE(held.holds_unread());
  EXPECT_FALSE(held.needs_disk(3));
  EXPECT_EQ(held.over(3, Draft{"old", ""}), (Draft{"old typed more second!", "read"}));
  ASSERT_TRUE(held.writable());

  // A blank hand-over adds nothing and takes the page's earlier one away.
  held.hand_over(Mark{3, 12}, Draft{"third", ""});
  EXPECT_FALSE(held.writable()) << "written over the third page's unread hand-over";
  held.hand_over(Mark{3, 13}, Draft{" ", "\n"});
  ASSERT_TRUE(held.writable());
  EXPECT_EQ(held.writable()->at, (Mark{2, 11}));
}

// Blank failed texts are what the user left (a cleared field): the take
// answers no draft, and nothing counts as lost.
TEST(HeldTexts, BlankFailedTextsAnswerNoDraftAndAreNotLost) {
  HeldTexts held;
  held.not_written(Mark{1, 1}, Draft{"words", ""});
  held.not_written(Mark{1, 2}, Draft{"", "  "});
  EXPECT_FALSE(held.holds_texts());
  EXPECT_FALSE(held.needs_disk(2));
  EXPECT_EQ(held.over(2, Draft{"on disk", ""}), std::nullopt);
}

}  // namespace
}  // namespace talvio
