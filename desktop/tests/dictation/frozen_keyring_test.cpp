// A credential store that does not answer holds only what needs it: the
// draft's takes of page after page wait for one ask of it without a thread
// each (an ended page's take is dropped once it answers), while the
// settings and the recording answer as they always do; and the texts pages
// handed over before the draft could be read reach the disk, joined after
// it, as soon as the store answers, whether a retry or the program's end
// finds it answering.
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "commands/draft.hpp"
#include "commands/held_retry.hpp"
#include "fixture.hpp"
#include "app/retry_worker.hpp"
#include "waits.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
using namespace std::chrono_literals;
using nlohmann::json;

// A frozen store lets go at the end of the test, whatever failed, so that
// the runtime's threads can be joined.
struct ThawAtEnd {
  std::shared_ptr<GatedKeyStore> store;
  ~ThawAtEnd() { store->open(); }
};

struct FrozenFixture : Fixture {
  explicit FrozenFixture(std::shared_ptr<GatedKeyStore> gated) : Fixture(true, gated), store(std::move(gated)) {}
  std::shared_ptr<GatedKeyStore> store;
  const fs::path draft_file = folder.path() / "data" / "draft.tlvd";

  // A draft an earlier run wrote (this one has not fetched the key), and
  // the store frozen from now on.
  void draft_of_an_earlier_run(const Draft& draft) {
    fs::create_directories(draft_file.parent_path());
    ASSERT_TRUE(DraftStore(draft_file, DataKey(store, KeyEntry::unsent_key())).save(draft).ok());
    store->close();
  }
  std::optional<Draft> on_disk() {
    auto read = DraftStore(draft_file, services->unsent_key).read();
    return read.ok() ? read.value() : std::nullopt;
  }

  // A command of page `page` whose answer comes later.
  std::future<Answer> later_as(std::uint64_t page, awaitable<Answer> (*handler)(AppHandle&, Args), std::string name,
                               Json args = Json::object()) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    Args command(std::move(name), std::move(args), page, app->next_arrival());
    runtime.spawn([this, handler, answered, a = std::move(command)]() mutable
                  -> awaitable<void> { answered->set_value(co_await handler(*app, std::move(a))); });
    return future;
  }
  // A command through the dispatcher whose answer comes later.
  std::future<Answer> later(std::string_view name, std::string_view args = "{}") {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    EXPECT_TRUE(dispatch_command(*app, name, args, [answered](Answer a) { answered->set_value(std::move(a)); }));
    return future;
  }
  std::size_t told_waiting() const {
    const auto all = events->emitted();
    return static_cast<std::size_t>(
        std::count_if(all.begin(), all.end(), [](const auto& e) { return e.event == "draft://waiting"; }));
  }
  // Waits for the page to be told that `n` takes in all wait.
  bool wait_told_waiting(std::size_t n) {
    for (int i = 0; i < 6000 && told_waiting() < n; ++i) std::this_thread::sleep_for(5ms);
    return told_waiting() >= n;
  }
  // Waits for a read of the store to be under way.
  bool wait_asked() {
    for (int i = 0; i < 6000 && store->asked() == 0; ++i) std::this_thread::sleep_for(5ms);
    return store->asked() > 0;
  }
  Answer take_now(std::uint64_t page) { return call_as(page, commands::draft_take, "draft_take"); }
  json hand_over(std::uint64_t page, const std::string& dictation) {
    json args{{"draft", {{"dictation", dictation}, {"speech", ""}}}, {"unread", true}};
    return json::parse(call_as(page, commands::draft_save, "draft_save", std::move(args)).body);
  }
};

Answer within(std::future<Answer>& answer, std::string_view what) {
  if (answer.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << what << " did not answer while the takes waited on the credential store";
    return Answer::plain("no answer");
  }
  return answer.get();
}

// Eight pages are loaded while the store is frozen: each one's take waits,
// one ask of the store among them; settings_set, recording_start and
// recording_stop answer all the same. Once the store answers, the ended
// pages' takes are dropped and the page shown gets the draft.
TEST(FrozenKeyring, TakesOfEightPagesLeaveEveryOtherCommandItsThreads) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  ThawAtEnd thaw{store};
  f.draft_of_an_earlier_run(Draft{"old", ""});
  std::vector<std::future<Answer>> takes;
  for (std::size_t i = 0; i < 8; ++i) {
    takes.push_back(f.later_as(f.app->page(), commands::draft_take, "draft_take"));
    ASSERT_TRUE(f.wait_told_waiting(i + 1)) << "take " << i << " was never told to wait";
    if (i < 7) f.end_page();
  }
  EXPECT_EQ(store->asked(), 1) << "each take asked the store on its own";

  const json settings = f.ok("settings_get");
  auto set = f.later("settings_set", json{{"settings", settings}}.dump());
  EXPECT_EQ(within(set, "settings_set").kind, Answer::Kind::Ok);
  f.record(2.0);
  auto started = f.later("recording_start");
  EXPECT_EQ(within(started, "recording_start").body, "null");
  auto stopped = f.later("recording_stop");
  EXPECT_EQ(within(stopped, "recording_stop").kind, Answer::Kind::Ok);

  store->open();
  for (std::size_t i = 0; i < 7; ++i) {
    const Answer dropped = within(takes[i], "an ended page's take");
    EXPECT_EQ(dropped.kind, Answer::Kind::Error) << dropped.body;
    EXPECT_NE(dropped.body.find("the page that asked has ended"), std::string::npos) << dropped.body;
  }
  const Answer taken = within(takes[7], "the take of the page shown");
  ASSERT_EQ(taken.kind, Answer::Kind::Ok) << taken.body;
  EXPECT_EQ(json::parse(taken.body), json::parse(R"({"dictation":"old","speech":""})"));
}

// A page hands over what it typed while its take waits, and dies; the next
// page's take waits too, and is given the texts meanwhile. When the store
// answers, the retry writes the draft with them after it, though no page
// writes; the take after that reads them from disk.
TEST(FrozenKeyring, TextsHandedOverUnreadAreWrittenOnceTheStoreAnswers) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  ThawAtEnd thaw{store};
  f.draft_of_an_earlier_run(Draft{"old", "spoken"});
  const std::uint64_t first = f.app->page();
  auto first_take = f.later_as(first, commands::draft_take, "draft_take");
  ASSERT_TRUE(f.wait_asked());
  EXPECT_EQ(f.hand_over(first, "typed"), json::parse(R"({"held":true})"));
  f.end_page();
  const std::uint64_t second = f.app->page();
  auto second_take = f.later_as(second, commands::draft_take, "draft_take");
  EXPECT_TRUE(f.services->held_texts->holds_unread());

  store->open();
  auto& worker = f.app->held_retry();
  for (unsigned tries = worker.tries(); f.services->held_texts->holds_texts(); tries = worker.tries()) {
    ASSERT_TRUE(worker.wait_for_tries(tries, 30s)) << "the handed-over texts were never tried again";
  }
  EXPECT_EQ(f.on_disk(), (Draft{"old typed", "spoken"}));
  const Answer taken = within(second_take, "the second take");
  ASSERT_EQ(taken.kind, Answer::Kind::Ok) << taken.body;
  const json draft = json::parse(taken.body);
  EXPECT_EQ(draft["dictation"], "old typed");
  EXPECT_EQ(draft["speech"], "spoken");
  EXPECT_EQ(f.take_now(second).body, R"({"dictation":"old typed","speech":"spoken"})");
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 10s).lost_something());
  (void)within(first_take, "the first take");
}

// The program ends while the take of the page shown waits, and the store
// answers within the end's deadline: what the page handed over for the end
// is written after the draft, and nothing is lost.
TEST(FrozenKeyring, AnEndWithinWhichTheStoreAnswersWritesTheHandedOverTexts) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  ThawAtEnd thaw{store};
  f.draft_of_an_earlier_run(Draft{"old", ""});
  const std::uint64_t page = f.app->page();
  auto take = f.later_as(page, commands::draft_take, "draft_take");
  ASSERT_TRUE(f.wait_asked());
  EXPECT_EQ(f.hand_over(page, "typed at the end"), json::parse(R"({"held":true})"));
  auto ending = std::async(std::launch::async,
                           [&f] { return commands::finish_program(*f.app, commands::EndClock::now() + 10s); });
  store->open();
  ASSERT_EQ(ending.wait_for(30s), std::future_status::ready);
  const auto report = ending.get();
  EXPECT_FALSE(report.lost_something());
  EXPECT_EQ(f.on_disk(), (Draft{"old typed at the end", ""}));
  (void)within(take, "the take");
}

// What a page handed over is under the bound, but joined after the draft it
// is larger than a draft can hold: the retry writes nothing, tries no more,
// and still holds the texts (the end names them), the draft left as it was.
TEST(FrozenKeyring, HandedOverTextsTooLargeAfterTheDraftAreHeldAndNotTriedAgain) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  ThawAtEnd thaw{store};
  const Draft old{std::string(40u << 20, 'a'), ""};
  f.draft_of_an_earlier_run(old);
  const std::uint64_t first = f.app->page();
  auto first_take = f.later_as(first, commands::draft_take, "draft_take");
  ASSERT_TRUE(f.wait_asked());
  EXPECT_EQ(f.hand_over(first, std::string(30u << 20, 'b')), json::parse(R"({"held":true})"));
  f.end_page();

  store->open();
  auto& worker = f.app->held_retry();
  for (unsigned n = 0, tries = worker.tries(); f.services->texts(*f.app).unread_for(f.app->page());
       ++n, tries = worker.tries()) {
    ASSERT_LT(n, 4u) << "the texts too large to write are tried again and again";
    ASSERT_TRUE(worker.wait_for_tries(tries, 30s)) << "the handed-over texts were never tried";
  }
  EXPECT_FALSE(commands::retry_held_now(*f.app));
  EXPECT_TRUE(f.services->held_texts->holds_texts());
  EXPECT_EQ(f.on_disk(), old);
  EXPECT_TRUE(commands::finish_program(*f.app, commands::EndClock::now() + 10s).lost_something());
  (void)within(first_take, "the first take");
}

}  // namespace
}  // namespace talvio::desktop
