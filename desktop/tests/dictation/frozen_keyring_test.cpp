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
#include "store/history_store.hpp"
#include "store/unsent_store.hpp"
#include "waits.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
using namespace std::chrono_literals;
using nlohmann::json;

struct FrozenFixture : Fixture {
  explicit FrozenFixture(std::shared_ptr<GatedKeyStore> gated) : Fixture(true, gated), store(std::move(gated)) {}
  // The store lets go at the end of the test, whatever failed, and the
  // writes it held up end before the program's objects go: a write that
  // goes on then would finish with the services half taken apart.
  ~FrozenFixture() {
    store->open();
    EXPECT_TRUE(services->texts(*app).wait_for_writes(TextsKeeper::Clock::now() + 30s))
        << "a write of the texts was still in hand at the end of the test";
  }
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

// Until `n` wait for the ask of `key` in flight.
bool wait_waiting(const DataKey& key, std::size_t n) {
  for (int i = 0; i < 6000 && key.waiters() < n; ++i) std::this_thread::sleep_for(5ms);
  return key.waiters() >= n;
}

// The commands that need no keyring, each answered while it stays frozen.
void commands_answer(FrozenFixture& f) {
  f.record(2.0);
  const json settings = f.ok("settings_get");
  for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
           {"settings_set", json{{"settings", settings}}.dump()},
           {"recording_start", "{}"},
           {"recording_stop", "{}"},
           {"audio_devices", "{}"},
           {"app_info", "{}"}}) {
    auto answer = f.later(name, args);
    EXPECT_EQ(within(answer, name).kind, Answer::Kind::Ok) << name;
  }
}

// Eight recordings kept by an earlier run are sent at once from History,
// and two recordings are being kept, while the keyring is frozen: all of
// them wait for one ask of the store, holding no thread, and every command
// that needs no keyring answers meanwhile. The store's answer, a key or a
// failure, answers them all: with the key each recording is uploaded once;
// with the failure every send fails with it at once, without asking again,
// and every recording is still listed.
TEST(FrozenKeyring, EightHistorySendsAndKeepsWaitForOneAskAndHoldNoCommand) {
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "the store fails" : "the store answers");
    auto store = std::make_shared<GatedKeyStore>();
    store->open();
    store->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
    FrozenFixture f(store);
    f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"sent words"})"));
    std::vector<std::string> kept;
    {
      UnsentStore earlier(f.folder.path() / "data" / "unsent", DataKey(store, KeyEntry::unsent_key()));
      for (std::uint64_t i = 0; i < 8; ++i) kept.push_back(earlier.keep(wav_of(2.0), 2.0, 1700000000 + i).value().id);
    }
    std::vector<std::uint64_t> pending;
    for (int i = 0; i < 2; ++i) {
      pending.push_back(
          f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone));
    }
    store->close();

    std::vector<std::future<Answer>> sends;
    for (const auto& id : kept) {
      sends.push_back(f.later("dictation_send", json{{"source", {{"kind", "unsent"}, {"id", id}}}}.dump()));
    }
    std::vector<std::future<bool>> keeps;
    for (const std::uint64_t id : pending) {
      auto done = std::make_shared<std::promise<bool>>();
      keeps.push_back(done->get_future());
      f.runtime.spawn([&f, id, done]() -> awaitable<void> {
        auto kept_now = co_await f.services->dictation->keep_pending(f.runtime, id, 1700000100, true);
        done->set_value(kept_now.ok());
      });
    }
    ASSERT_TRUE(wait_waiting(f.services->unsent_key, 10)) << "the sends and keeps did not all wait for the key";
    commands_answer(f);
    // The recording's start fetches the key ahead: that waits for the same ask.
    ASSERT_TRUE(wait_waiting(f.services->unsent_key, 11));
    EXPECT_EQ(store->asked(), 1) << "each send or keep asked the store on its own";

    if (fails) {
      store->open_locked();
    } else {
      store->open();
    }
    for (auto& send : sends) {
      const Answer answer = within(send, "a send");
      if (fails) {
        ASSERT_EQ(answer.kind, Answer::Kind::Error) << answer.body;
        EXPECT_NE(answer.body.find(MemoryKeyStore::locked_error().message()), std::string::npos) << answer.body;
      } else {
        ASSERT_EQ(answer.kind, Answer::Kind::Ok) << answer.body;
        EXPECT_EQ(json::parse(answer.body)["text"], "sent words");
      }
    }
    for (auto& keep : keeps) {
      ASSERT_EQ(keep.wait_for(30s), std::future_status::ready);
      EXPECT_EQ(keep.get(), !fails);
    }
    if (fails) {
      EXPECT_EQ(store->asked(), 1) << "a send asked the store again after its failure";
    } else {
      EXPECT_EQ(f.server.request_count(), 8u) << "a recording was uploaded twice, or not at all";
    }
    // Kept and still listed, or held in memory and listed with them.
    EXPECT_EQ(f.ok("unsent_list").size(), 10u);
  }
}

// Four reads of the history and an addition to it wait for one ask of its
// key while the keyring is frozen; the store's failure answers all five,
// and nothing asks it again.
TEST(FrozenKeyring, HistoryCommandsWaitForOneAskOfTheirKey) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  fs::create_directories(f.folder.path() / "data");
  ASSERT_TRUE(HistoryStore(f.folder.path() / "data" / "history.tlvh", DataKey(store, KeyEntry::history_key()))
                  .add("words of an earlier run", std::nullopt, 1700000000)
                  .ok());
  // The other key at hand: the recording's start fetches only this one ahead.
  ASSERT_TRUE(f.services->unsent_key.prefetch(true).ok());
  store->close();
  std::vector<std::future<Answer>> commands;
  for (int i = 0; i < 4; ++i) commands.push_back(f.later("history_list"));
  commands.push_back(f.later("history_add", R"({"text":"words added meanwhile"})"));
  ASSERT_TRUE(wait_waiting(f.services->history_key, 5)) << "the history commands did not all wait for the key";
  commands_answer(f);
  ASSERT_TRUE(wait_waiting(f.services->history_key, 6));
  EXPECT_EQ(store->asked(), 1) << "each history command asked the store on its own";
  store->open_locked();
  for (auto& command : commands) {
    const Answer answer = within(command, "a history command");
    ASSERT_EQ(answer.kind, Answer::Kind::Error) << answer.body;
    EXPECT_EQ(json::parse(answer.body)["code"], "keychain") << answer.body;
  }
  EXPECT_EQ(store->asked(), 1) << "a history command asked the store again after its failure";
}

// No draft file (the fields were cleared) and a keyring frozen before the
// key was fetched: the page's writes are answered, their texts held in the
// back-end, while the store stays frozen, so the page's next write is not
// held back; a page that dies then loses nothing (the next page's take
// gives both words), and once the store answers the texts are written.
TEST(FrozenKeyring, WritesWhoseKeyDoesNotComeAreAnsweredAndTheirTextsHeld) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  FrozenFixture f(store);
  {
    // The key stored by an earlier run; this one has not fetched it.
    ASSERT_TRUE(DataKey(store, KeyEntry::unsent_key()).get(true).ok());
  }
  store->close();
  const std::uint64_t page = f.app->page();
  EXPECT_EQ(f.take_now(page).body, "null");
  for (const char* words : {"one", "one two"}) {
    auto write = f.later_as(page, commands::draft_save, "draft_save", draft_of(words));
    EXPECT_EQ(within(write, "a write").body, R"({"held":true})") << words;
  }
  f.end_page();
  const std::uint64_t next = f.app->page();
  const json taken = json::parse(f.take_now(next).body);
  EXPECT_EQ(taken["dictation"], "one two");
  EXPECT_EQ(taken["held"], true);
  EXPECT_FALSE(fs::exists(f.draft_file));

  store->open();
  TextsKeeper& texts = f.services->texts(*f.app);
  ASSERT_TRUE(texts.wait_for_writes(TextsKeeper::Clock::now() + 30s)) << "the held writes never ended";
  EXPECT_EQ(f.on_disk(), (Draft{"one two", ""}));
  EXPECT_FALSE(f.services->held_texts->holds_texts());
  EXPECT_FALSE(commands::finish_program(*f.app, commands::EndClock::now() + 10s).lost_something());
}

// The program ends while the keyring stays frozen, no draft file on disk:
// texts the page wrote (held, their write waiting for the key) or handed
// over before a take answered are named as lost because the keychain did
// not answer, not as texts the page did not write or that could not be
// written after an earlier draft (there was none).
TEST(FrozenKeyring, ALossForWantOfTheKeyIsNamedForTheKey) {
  for (const bool unread : {false, true}) {
    SCOPED_TRACE(unread ? "handed over unread" : "written");
    auto store = std::make_shared<GatedKeyStore>();
    FrozenFixture f(store);
    const std::uint64_t page = f.app->page();
    json args = draft_of("typed words");
    if (unread) args["unread"] = true;
    auto write = f.later_as(page, commands::draft_save, "draft_save", std::move(args));
    EXPECT_EQ(within(write, "the write").body, R"({"held":true})");
    LogWatch log;
    const auto report = commands::finish_program(*f.app, commands::EndClock::now() + 300ms);
    EXPECT_TRUE(report.texts_lost);
    EXPECT_TRUE(log.wait_for("the texts in the dictation and read-aloud fields are lost: the keychain did not "
                             "answer, so they could not be sealed"));
    for (const char* wrong : {"never read", "the page did not write them", "they could not be written"}) {
      EXPECT_FALSE(log.saw(wrong)) << wrong;
    }
  }
}

}  // namespace
}  // namespace talvio::desktop
