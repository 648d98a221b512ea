// What could be written nowhere stays with the back-end, in memory: the
// page's texts after a write that reached no disk (for the next page, and
// named at the program's end), the texts a page hands over while its first
// take waits on the credential store (joined after the draft once it is
// read), and recordings an end could not keep; and all of them are written
// once room returns, without a page asking.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "commands/draft.hpp"
#include "commands/held_retry.hpp"
#include "alloc_failure.hpp"
#include "fixture.hpp"
#include "held_recording.hpp"
#include "app/retry_worker.hpp"
#include "waits.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
using namespace std::chrono_literals;
using nlohmann::json;

struct HeldFixture : Fixture {
  using Fixture::Fixture;
  const fs::path draft_file = folder.path() / "data" / "draft.tlvd";
  // A folder in the draft's place: every write of it fails (there is no
  // spare folder in these tests), a read fails with the disk's error.
  void block_the_draft() {
    fs::remove(draft_file);
    fs::create_directories(draft_file);
  }
  void free_the_draft() { fs::remove(draft_file); }

  Answer save_as(std::uint64_t page, json args) {
    return call_as(page, commands::draft_save, "draft_save", std::move(args));
  }
  Answer take_as(std::uint64_t page) { return call_as(page, commands::draft_take, "draft_take"); }
  // The page shown ends as a render process death ends it.
  std::uint64_t next_page() {
    end_page();
    return app->page();
  }
  std::optional<Draft> on_disk() {
    auto read = DraftStore(draft_file, services->unsent_key).read();
    return read.ok() ? read.value() : std::nullopt;
  }
};

std::string dictation_of(const Answer& a) {
  EXPECT_EQ(a.kind, Answer::Kind::Ok) << a.body;
  return a.kind == Answer::Kind::Ok && a.body != "null" ? json::parse(a.body)["dictation"].get<std::string>() : "";
}

// A page writes, then can write nowhere, and dies; the next page gets the
// newest texts from memory (the draft on disk is older), writes nowhere
// either, and is reloaded; the program's end names the texts. Once a
// write lands nothing is held, and what it replaced is gone from memory.
TEST(HeldTexts, TextsNoWriteLandedGoToTheNextPagesAndAreNamedAtTheEnd) {
  HeldFixture f;
  const std::uint64_t first = f.app->page();
  EXPECT_EQ(f.save_as(first, draft_of("on disk")).body, "null");
  f.block_the_draft();
  EXPECT_EQ(json::parse(f.save_as(first, draft_of("on disk, typed since")).body)["code"], "storage");

  const std::uint64_t second = f.next_page();
  const Answer taken = f.take_as(second);
  EXPECT_EQ(dictation_of(taken), "on disk, typed since");
  EXPECT_EQ(json::parse(taken.body)["held"], true) << "the page is not told that no disk has them";
  EXPECT_EQ(dictation_of(f.take_as(second)), "on disk, typed since") << "a take let go of the held texts";
  // Its last write as it navigates away reaches no disk either: its end
  // does not wait for it, and says where the texts are.
  LogWatch log;
  json last = draft_of("on disk, typed since, and more");
  last["final"] = true;
  EXPECT_EQ(json::parse(f.save_as(second, last).body)["code"], "storage");
  const std::uint64_t ended = f.app->documents().replace();
  std::promise<void> over;
  commands::page_ended(*f.app, ended, true, [&over] { over.set_value(); });
  ASSERT_EQ(over.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(log.wait_for("could not write its texts; they are held in memory for the next page"));
  const std::uint64_t third = f.app->page();
  EXPECT_EQ(dictation_of(f.take_as(third)), "on disk, typed since, and more");

  const auto ending = commands::finish_program(*f.app, commands::EndClock::now() + 60s);
  EXPECT_TRUE(ending.texts_lost);
  EXPECT_TRUE(log.wait_for("the texts in the dictation and read-aloud fields are lost: they could not be written"));

  f.free_the_draft();
  EXPECT_EQ(f.save_as(third, draft_of("all of it")).body, "null");
  EXPECT_FALSE(f.services->held_texts->holds_texts());
  EXPECT_EQ(f.take_as(third).body, R"({"dictation":"all of it","speech":""})");
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

// Room again, and no page writes: the retry writes the held texts, which
// are then the draft; the program's end has nothing to name.
TEST(HeldTexts, TheRetryWritesHeldTextsOnceRoomReturns) {
  HeldFixture f;
  const std::uint64_t page = f.app->page();
  f.block_the_draft();
  EXPECT_EQ(json::parse(f.save_as(page, draft_of("typed", "to read")).body)["code"], "storage");
  EXPECT_TRUE(commands::retry_held_now(*f.app)) << "nothing held after a failed write";
  f.free_the_draft();
  // The worker's own tries, after its pause.
  auto& worker = f.app->held_retry();
  for (unsigned tries = worker.tries(); f.services->held_texts->holds_texts(); tries = worker.tries()) {
    ASSERT_TRUE(worker.wait_for_tries(tries, 30s)) << "the held texts were never tried again";
  }
  EXPECT_EQ(f.on_disk(), (Draft{"typed", "to read"}));
  EXPECT_FALSE(commands::retry_held_now(*f.app));
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

// The first take waits on a frozen credential store, with a draft of an
// earlier run on disk; what the page types meanwhile is handed over, held
// at once (the end's request answered) and never written over the unread
// draft. The page dies; when the store answers, the next page gets the old
// texts with the new ones after them.
TEST(HeldTexts, TextsTypedWhileTheFirstTakeWaitsAreJoinedAfterTheDraft) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  HeldFixture f(true, store);
  // Written by an earlier run: this one has not fetched the key.
  ASSERT_TRUE(DraftStore(f.draft_file, DataKey(store, KeyEntry::unsent_key())).save(Draft{"old", "old speech"}).ok());
  store->close();
  const std::uint64_t first = f.app->page();
  auto first_take = std::async(std::launch::async, [&f, first] { return f.take_as(first); });
  store->wait_asked();

  json typed = draft_of("typed");
  typed["unread"] = true;
  typed["flush"] = 3u;
  EXPECT_EQ(f.save_as(first, typed).body, R"({"held":true})");
  EXPECT_TRUE(f.services->texts(*f.app).written_for(3)) << "the end's request waits for the take";
  EXPECT_TRUE(f.services->held_texts->holds_texts());

  const std::uint64_t second = f.next_page();
  auto second_take = std::async(std::launch::async, [&f, second] { return f.take_as(second); });
  store->open();
  ASSERT_EQ(first_take.wait_for(30s), std::future_status::ready);
  // Nobody is left to show the draft: the ended page's take is dropped.
  const Answer dropped = first_take.get();
  EXPECT_EQ(dropped.kind, Answer::Kind::Error) << dropped.body;
  ASSERT_EQ(second_take.wait_for(30s), std::future_status::ready);
  const Answer taken = second_take.get();
  ASSERT_EQ(taken.kind, Answer::Kind::Ok) << taken.body;
  // From memory, or from the disk if the retry wrote them after the draft
  // first; never the hand-over alone over the unread draft.
  json draft = json::parse(taken.body);
  draft.erase("held");
  EXPECT_EQ(draft, json::parse(R"({"dictation":"old typed","speech":"old speech"})"));
  EXPECT_NE(f.on_disk(), (Draft{"typed", ""})) << "the hand-over was written over the unread draft";

  EXPECT_EQ(f.save_as(second, draft_of("old typed", "old speech")).body, "null");
  EXPECT_FALSE(f.services->held_texts->holds_texts());
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

// The program ends while the first take still waits: the handed-over texts
// are named as lost, for the keychain that did not answer, exit 1.
TEST(HeldTexts, AnEndWhileTheFirstTakeWaitsNamesTheTexts) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  HeldFixture f(true, store);
  ASSERT_TRUE(DraftStore(f.draft_file, DataKey(store, KeyEntry::unsent_key())).save(Draft{"old", ""}).ok());
  store->close();
  const std::uint64_t page = f.app->page();
  auto take = std::async(std::launch::async, [&f, page] { return f.take_as(page); });
  store->wait_asked();
  json typed = draft_of("typed while waiting");
  typed["unread"] = true;
  EXPECT_EQ(f.save_as(page, typed).body, R"({"held":true})");
  LogWatch log;
  const auto report = commands::finish_program(*f.app, commands::EndClock::now() + 1s);
  EXPECT_TRUE(report.texts_lost);
  EXPECT_TRUE(report.lost_something());
  EXPECT_TRUE(log.wait_for("lost: the keychain did not answer, so they could not be sealed"));
  store->open();
  ASSERT_EQ(take.wait_for(30s), std::future_status::ready);
}

// A draft that cannot be read for good (not for the credential store) with
// texts handed over meanwhile: the take fails as before, and carries them.
TEST(HeldTexts, AnUnreadableDraftsTakeCarriesWhatWasHeld) {
  HeldFixture f;
  const std::uint64_t first = f.app->page();
  json typed = draft_of("typed");
  typed["unread"] = true;
  EXPECT_EQ(f.save_as(first, typed).body, R"({"held":true})");
  f.block_the_draft();
  const std::uint64_t second = f.next_page();
  const Answer taken = f.take_as(second);
  ASSERT_EQ(taken.kind, Answer::Kind::Error) << taken.body;
  const json failure = json::parse(taken.body);
  EXPECT_EQ(failure["code"], "storage");
  EXPECT_EQ(failure["draft"], json::parse(R"({"dictation":"typed","speech":""})"));
  // Without anything held, the same failure carries nothing.
  EXPECT_FALSE(json::parse(f.take_as(first).body).contains("draft"));
}

// A recording an end could not keep is held; once room returns the retry
// keeps it under the id it was listed as, tells the page to list again,
// and nothing is lost at the end.
TEST(HeldRecordings, TheRetryKeepsThemUnderTheirListedIds) {
  Fixture f;
  const json listed = hold_a_recording(f);
  ASSERT_EQ(listed.size(), 1u);
  f.events->clear();
  EXPECT_FALSE(commands::retry_held_now(*f.app));
  EXPECT_TRUE(announced_unsent(*f.events));
  const json after = f.ok("unsent_list");
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_EQ(after[0]["id"], listed[0]["id"]);
  EXPECT_FALSE(after[0].contains("held"));
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).lost_something());
}

// The worker tries after its pause while something is held and at once
// when nudged.
TEST(RetryWorker, TriesWhileSomethingIsHeld) {
  RetryWorker worker;
  std::atomic<int> left{3};
  std::atomic<int> calls{0};
  auto attempt = [&] {
    ++calls;
    return --left > 0;
  };
  ASSERT_TRUE(worker.nudge(attempt));
  for (unsigned tries = 0; tries < 3; ++tries) ASSERT_TRUE(worker.wait_for_tries(tries, 30s)) << tries;
  EXPECT_EQ(calls.load(), 3);
  // Nothing held: only a nudge tries again.
  ASSERT_TRUE(worker.nudge(attempt));
  ASSERT_TRUE(worker.wait_for_tries(3, 30s));
  EXPECT_EQ(calls.load(), 4);
}

}  // namespace
}  // namespace talvio::desktop
