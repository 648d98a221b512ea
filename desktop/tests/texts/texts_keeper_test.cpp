// The keeper of the texts on its own: a draft store in a folder of the
// test's, an in-memory credential store (or one that answers only when the
// test lets it), and a page side the test stands in for.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/diagnostics.hpp"
#include "providers/memory_key_store.hpp"
#include "services/texts_keeper.hpp"
#include "testing/gated_key_store.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop {
namespace {

using namespace std::chrono_literals;

using testing::GatedKeyStore;

// The program's log as it is written.
class LogLines {
 public:
  LogLines() {
    observe_log_for_tests([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  ~LogLines() { observe_log_for_tests(nullptr); }
  int count(std::string_view part) {
    std::lock_guard lock(mutex_);
    return static_cast<int>(
        std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) { return l.find(part) != l.npos; }));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

struct Keeper {
  explicit Keeper(KeyStorePtr store = std::make_shared<MemoryKeyStore>())
      : key(std::move(store), KeyEntry::unsent_key()),
        draft(std::make_shared<DraftStore>(folder.path() / "draft.tlvd", key)),
        texts(draft, key, held, outside()) {}

  TextsKeeper::Outside outside() {
    TextsKeeper::Outside o;
    o.ask_page_to_write = [this](const std::string& payload) { asked.push_back(payload); };
    o.still_taken = [](std::uint64_t) { return true; };
    return o;
  }
  TextsKeeper::Saved save(std::uint64_t page, std::uint64_t arrival, std::string text, bool last = false) {
    auto in_hand = texts.take_in_hand(page, arrival, last);
    auto turn = texts.try_turn();
    EXPECT_TRUE(turn);
    return texts.save(turn, *in_hand, TextsKeeper::Save{page, arrival, Draft{std::move(text), ""}, 0, last}, nullptr);
  }
  std::string on_disk() {
    auto read = draft->read();
    if (!read.ok() || !read.value()) return "(none)";
    return read.value()->dictation;
  }
  std::string take(std::uint64_t page) {
    auto turn = texts.try_turn();
    EXPECT_TRUE(turn);
    auto answer = texts.take(turn, page, TextsKeeper::Ask::MayAsk);
    return answer ? answer->body : "(none)";
  }

  testing::TempFolder folder;
  DataKey key;
  std::shared_ptr<DraftStore> draft;
  std::shared_ptr<HeldTexts> held = std::make_shared<HeldTexts>();
  std::vector<std::string> asked;
  TextsKeeper texts;
};

// A page's last write holds its latest texts: a write of the page that
// came in before it and reaches the disk after it is not put over it; one
// that came in after it (the unload did not happen) is.
TEST(TextsKeeper, APagesLastWriteIsNotWrittenOverByAnEarlierOne) {
  struct Case {
    std::uint64_t late_arrival;
    bool written;
  };
  for (const Case c : {Case{3, false}, Case{9, true}}) {
    SCOPED_TRACE("late write came in at " + std::to_string(c.late_arrival));
    Keeper k;
    EXPECT_EQ(k.save(1, 5, "last words", true).answer.body, "null");
    const auto late = k.save(1, c.late_arrival, "other words");
    EXPECT_EQ(late.answer.kind == Answer::Kind::Ok, c.written) << late.answer.body;
    EXPECT_EQ(k.on_disk(), c.written ? "other words" : "last words");
  }
}

// A change stays marked until a write that came in after it lands, on a
// disk or held in memory; an earlier write never clears it, and each
// keeper keeps its own marks.
TEST(TextsKeeper, AChangeIsClearedOnlyByALaterWrite) {
  Keeper k;
  Keeper other;
  k.texts.changed(1, 5);
  other.texts.changed(1, 5);
  EXPECT_EQ(k.save(1, 4, "before the change").answer.body, "null");
  EXPECT_TRUE(k.texts.unwritten(1));
  // Held in memory: carried all the same (the end names held texts).
  const auto handed = k.texts.hand_over(TextsKeeper::Save{1, 6, Draft{"handed", ""}, 0, false});
  EXPECT_EQ(handed.answer.body, R"({"held":true})");
  EXPECT_FALSE(k.texts.unwritten(1));
  EXPECT_TRUE(other.texts.unwritten(1)) << "two keepers share their marks";
  EXPECT_TRUE(other.texts.unwritten_anywhere());
  EXPECT_EQ(other.save(1, 7, "after the change").answer.body, "null");
  EXPECT_FALSE(other.texts.unwritten_anywhere());
}

// The ends wait for a write in hand only until their deadline, and at once
// see it gone once it ends; a request is answered by the write that
// carries its number.
TEST(TextsKeeper, AnEndWaitsForAWriteInHandOnlyWithinItsDeadline) {
  Keeper k;
  const std::uint64_t request = k.texts.request_write();
  ASSERT_EQ(k.asked.size(), 1u);
  EXPECT_EQ(k.asked[0], "{\"request\":" + std::to_string(request) + "}");
  auto in_hand = k.texts.take_in_hand(2, 1, true);
  EXPECT_TRUE(k.texts.last_in_hand(2));
  EXPECT_FALSE(k.texts.wait_for_last_in_hand(2, TextsKeeper::Clock::now() + 20ms));
  EXPECT_FALSE(k.texts.wait_for_writes(TextsKeeper::Clock::now() + 20ms));
  EXPECT_FALSE(k.texts.written_for(request));
  auto turn = k.texts.try_turn();
  k.texts.save(turn, *in_hand, TextsKeeper::Save{2, 1, Draft{"words", ""}, request, true}, nullptr);
  EXPECT_TRUE(k.texts.written_for(request));
  EXPECT_TRUE(k.texts.wait_for_last_in_hand(2, TextsKeeper::Clock::now() + 60s));
  EXPECT_TRUE(k.texts.wait_for_writes(TextsKeeper::Clock::now() + 60s));
  // Dropped unsaid (the page wrote newer texts): no longer in hand.
  auto dropped = k.texts.take_in_hand(2, 2, false);
  EXPECT_TRUE(k.texts.write_in_hand());
  dropped.reset();
  EXPECT_TRUE(k.texts.wait_for_writes(TextsKeeper::Clock::now() + 60s));
}

// Texts pages hand over before they read the draft are joined after it,
// in page order, once it can be read; the asking page's own stay out.
TEST(TextsKeeper, UnreadHandOversAreJoinedAfterTheDraft) {
  Keeper k;
  EXPECT_EQ(k.save(1, 1, "on disk").answer.body, "null");
  k.texts.hand_over(TextsKeeper::Save{3, 3, Draft{"third", ""}, 0, false});
  k.texts.hand_over(TextsKeeper::Save{2, 2, Draft{"second", ""}, 0, false});
  EXPECT_TRUE(k.texts.unread_for(4));
  EXPECT_EQ(k.take(3), R"({"dictation":"on disk second","speech":"","held":true})");
  EXPECT_TRUE(k.texts.write_unread(4));
  EXPECT_EQ(k.on_disk(), "on disk second third");
  EXPECT_FALSE(k.texts.unread_for(4));
  EXPECT_EQ(k.take(4), R"({"dictation":"on disk second third","speech":""})");
}

// The writes' turn is handed on as it is let go, to those who waited for
// it in the order they came; a wait with a deadline gives up at it.
TEST(TextsKeeper, TheTurnIsHandedOnInOrder) {
  Keeper k;
  std::vector<int> served;
  auto first = k.texts.try_turn();
  ASSERT_TRUE(first);
  EXPECT_FALSE(k.texts.try_turn());
  EXPECT_FALSE(k.texts.turn_by(TextsKeeper::Clock::now() + 10ms));
  std::vector<TextsKeeper::Turn> turns;
  for (int n : {1, 2}) {
    k.texts.when_turn([&, n] {
      served.push_back(n);
      turns.push_back(k.texts.adopt_turn());
    });
  }
  EXPECT_TRUE(served.empty());
  first.release();
  EXPECT_EQ(served, std::vector<int>{1});
  turns.front().release();
  EXPECT_EQ(served, (std::vector<int>{1, 2}));
  EXPECT_FALSE(k.texts.try_turn()) << "the second waiter's turn was taken from it";
  turns.back().release();
  EXPECT_TRUE(k.texts.try_turn());
}

// A take that needs the data key while the credential store does not
// answer waits for the key's one ask (a write does not wait at all: its
// texts are held), holding neither a thread nor the turn; the store's
// failure answers every waiter, and none asks again.
TEST(TextsKeeper, TakesWaitForOneAskOfTheKeyWithoutTheTurnAndWritesAreHeld) {
  auto store = std::make_shared<GatedKeyStore>();
  Keeper k(store);
  // A draft of an earlier run: the take needs the key to open it.
  std::ofstream(k.folder.path() / "draft.tlvd") << "sealed by a key the store will not give";
  std::vector<std::optional<SealError>> answers;
  std::mutex answers_mutex;
  std::condition_variable answered;
  auto record = [&](std::optional<SealError> failure) {
    std::lock_guard lock(answers_mutex);
    answers.push_back(std::move(failure));
    answered.notify_all();
  };
  EXPECT_NE(k.texts.key().when_answered(false, record), 0u) << "answered before the store was asked";
  EXPECT_NE(k.texts.key().when_answered(false, record), 0u);
  store->wait_asked();
  // Meanwhile the turn is free, and what needs no key is answered.
  {
    auto turn = k.texts.try_turn();
    EXPECT_TRUE(turn);
    EXPECT_FALSE(k.texts.take(turn, 1, TextsKeeper::Ask::AtHandOnly).has_value());
  }
  // A write whose key did not come: its texts held, the page told so,
  // nothing asked; it stays in hand, waiting for the key.
  auto in_hand = k.texts.take_in_hand(1, 2, false);
  const TextsKeeper::Save save{1, 2, Draft{"kept", ""}, 0, false};
  EXPECT_EQ(k.texts.hold_for_key(*in_hand, save, nullptr).answer.body, R"({"held":true})");
  EXPECT_TRUE(k.held->holds_texts());
  EXPECT_TRUE(k.texts.write_in_hand());

  store->open_locked();
  {
    std::unique_lock lock(answers_mutex);
    ASSERT_TRUE(answered.wait_for(lock, 30s, [&] { return answers.size() == 2; }));
  }
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(answers[0]->kind, SealError::Kind::KeyStore);
  EXPECT_EQ(answers[1], answers[0]);
  EXPECT_EQ(store->asked(), 1);

  // The failure ends the write; its texts stay held, for the retry.
  auto turn = k.texts.try_turn();
  std::optional<TextsKeeper::Retry> asked;
  k.texts.finish_held(turn, *in_hand, save, answers[0], [&asked](TextsKeeper::Retry r) { asked = r; });
  EXPECT_EQ(asked, TextsKeeper::Retry::Later);
  EXPECT_FALSE(k.texts.write_in_hand());
  EXPECT_TRUE(k.held->holds_texts());
  const auto taken = k.texts.take(turn, 2, TextsKeeper::Ask::MayAsk, answers[1]);
  ASSERT_TRUE(taken);
  // Held texts stand for the draft: no read, no ask.
  EXPECT_EQ(taken->body, R"({"dictation":"kept","speech":"","held":true})");
  EXPECT_EQ(store->asked(), 1) << "asked again at once";
}

// A page's end whose last change a write in hand may still carry says it is
// still being written, and names the loss only once that write is over
// without carrying it.
TEST(TextsKeeper, ALossIsNamedOnlyWhenNoWriteInHandCarriesTheChange) {
  enum class Then { Lands, Dropped, Refused };
  for (const Then then : {Then::Lands, Then::Dropped, Then::Refused}) {
    SCOPED_TRACE(static_cast<int>(then));
    Keeper k;
    k.texts.changed(1, 4);
    auto in_hand = k.texts.take_in_hand(1, 5, true);
    const char* lost = "the texts typed last in the page that ended are lost";
    LogLines log;
    k.texts.name_typed_last(1);
    EXPECT_EQ(log.count("the texts typed last in the page that ended are still being written"), 1);
    EXPECT_EQ(log.count(lost), 0);
    auto turn = k.texts.try_turn();
    if (then == Then::Lands) {
      k.texts.save(turn, *in_hand, TextsKeeper::Save{1, 5, Draft{"words", ""}, 0, true}, nullptr);
    } else if (then == Then::Refused) {
      const std::string huge(DRAFT_MAX_JSON_BYTES + 1, 'x');
      k.texts.save(turn, *in_hand, TextsKeeper::Save{1, 5, Draft{huge, ""}, 0, true}, nullptr);
    }
    in_hand.reset();
    EXPECT_EQ(log.count(lost), then == Then::Lands ? 0 : 1);
    EXPECT_EQ(k.texts.unwritten(1), false) << "the loss is named once, then forgotten";
  }
}

}  // namespace
}  // namespace talvio::desktop
