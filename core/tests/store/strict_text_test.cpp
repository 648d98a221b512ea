// What the program stores keeps the strict reading of text: the same JSON
// text that a provider's answer reads with U+FFFD where it is not
// well-formed (a lone surrogate escape, an ill-formed UTF-8 sequence) is a
// damaged history and an unusable draft, never read into something else
// than was written.
#include <gtest/gtest.h>

#include "providers/answer.hpp"
#include "providers/openai.hpp"
#include "store/draft_store.hpp"
#include "store/history_store.hpp"
#include "store_fixture.hpp"
#include "testing/ill_formed_text.hpp"

namespace {

using talvio::testing::kIllFormedPieces;

TEST(StrictStoredText, IllFormedTextIsReadOnlyInAProvidersAnswer) {
  for (const auto& p : kIllFormedPieces) {
    SCOPED_TRACE(p.name);
    auto answer = talvio::parse_answer<talvio::openai::RawAnswer>("{\"text\":\"" + p.in_json + "\"}", "sk");
    ASSERT_TRUE(answer.ok()) << answer.error().message();
    EXPECT_EQ(answer->text, p.reads_as);

    talvio::test::StoreFixture f;
    auto sealed =
        talvio::seal(f.history_key, "{\"entries\":[{\"id\":1,\"createdAt\":1,\"text\":\"" + p.in_json + "\"}]}");
    ASSERT_TRUE(sealed);
    talvio::test::spit(f.data() / "history.tlvh", *sealed);
    talvio::HistoryStore history(f.data() / "history.tlvh", f.history_key);
    auto entries = history.list(std::nullopt);
    auto draft = talvio::read_draft_text("{\"dictation\":\"" + p.in_json + "\",\"speech\":\"\"}");
    if (p.well_formed) {
      ASSERT_TRUE(entries) << entries.error().message();
      EXPECT_EQ(entries->at(0).text, p.reads_as);
      ASSERT_TRUE(draft) << draft.error();
      EXPECT_EQ(draft->dictation, p.reads_as);
      continue;
    }
    ASSERT_FALSE(entries);
    EXPECT_EQ(entries.error().kind, talvio::HistoryError::Kind::Damaged) << entries.error().message();
    EXPECT_FALSE(draft);
  }
}

}  // namespace
