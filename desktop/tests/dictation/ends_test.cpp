// The ends of a page and of the program, as the back-end sees them: which
// page a document's calls belong to, what a page's wind-up may take, the
// page's texts as the confirmation of its transcripts, two ends at once,
// and a failure while sealing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "alloc_failure.hpp"
#include "commands/draft.hpp"
#include "commands/page_texts.hpp"
#include "fixture.hpp"
#include "lib/page_documents.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;

// Every call of a document is judged by the page its tag was given; a page
// ends once, whichever of its ends comes first.
TEST(PageDocuments, EachDocumentKeepsTheNumberOfItsPage) {
  PageDocuments documents;
  EXPECT_EQ(documents.current(), 1u);
  EXPECT_EQ(documents.navigation_started(), 0u) << "the first load ended a page";
  EXPECT_EQ(documents.document_started("a").page, 1u);
  EXPECT_EQ(documents.page_of_call("a-1"), 1u);
  EXPECT_EQ(documents.page_of_call("a-17"), 1u);
  EXPECT_EQ(documents.page_of_call("x-1"), 0u) << "a tag that never announced itself has a page";
  EXPECT_EQ(documents.page_of_call(""), 0u);

  // A reload: the page ends as its navigation starts, once.
  EXPECT_EQ(documents.navigation_started(), 1u);
  EXPECT_EQ(documents.navigation_started(), 0u);
  EXPECT_EQ(documents.current(), 2u);
  EXPECT_EQ(documents.page_of_call("a-2"), 1u) << "a late call of the old document passes for the new one";
  const auto b = documents.document_started("b");
  EXPECT_EQ(b.page, 2u);
  EXPECT_EQ(b.ended, 0u);
  EXPECT_EQ(documents.document_started("a").page, 1u) << "a known tag moved to another page";

  // A second document on a page whose navigation was not seen ends it.
  const auto c = documents.document_started("c");
  EXPECT_EQ(c.page, 3u);
  EXPECT_EQ(c.ended, 2u);

  // A render process death ends the page even before a document connected.
  EXPECT_EQ(documents.replace(), 3u);
  EXPECT_FALSE(documents.has_document());
  EXPECT_EQ(documents.navigation_started(), 0u) << "the dead page ended twice";
  EXPECT_EQ(documents.replace(), 4u);
  EXPECT_EQ(documents.document_started("d").page, 5u);
}

// The wind-up of an earlier page, however late it runs, takes nothing the
// page shown now made: its running recording, the one waiting for consent,
// the one on its way to the service; and commands of the ended page start
// nothing.
TEST(PageEnds, ALateWindUpTakesNothingOfTheNextPage) {
  Fixture f(std::nullopt);
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  const std::uint64_t first = f.app->page();
  f.record(1.0);
  ASSERT_EQ(f.call_as(first, commands::recording_start, "recording_start").body, "null");
  f.audio->wait_delivered();
  // The first page ends; its recording leaves its slot at once.
  f.app->documents().replace();
  auto taken = commands::take_recording_of_page(*f.app, first);
  ASSERT_TRUE(taken);
  const std::uint64_t second = f.app->page();

  // The second page: one recording waits for the consent question, the
  // next is on its way to the service, a third runs.
  f.record(1.0);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();
  const auto waiting = f.ok("recording_stop")["id"].get<std::uint64_t>();
  const json asked = f.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(waiting) + "}}");
  EXPECT_EQ(asked["kind"], "needsConsent");
  auto consent = f.state->change([](const Settings& s) {
    Settings next = s;
    next.data_processing_consent = true;
    return next;
  });
  ASSERT_TRUE(consent.ok());
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"for the second page"})").after(1s));
  const auto sending = f.services->dictation->add_pending(wav_of(2.0), 2.0, second, RecordingOrigin::Microphone);
  auto sent = send_as(f, second, sending);
  wait_requests(f.server, 1);
  f.record(3.0);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();

  // The first page's wind-up runs only now.
  commands::EndScope scope;
  scope.page = first;
  scope.deadline = commands::EndClock::now() + commands::kEndDeadline;
  scope.recording = std::move(taken);
  const auto report = commands::wind_up(*f.app, std::move(scope));
  EXPECT_TRUE(report.recording_stopped);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(f.audio->open_streams(), 1) << "the second page's recording was stopped";
  EXPECT_TRUE(f.services->dictation->has_pending(waiting)) << "the recording waiting for consent was taken";
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(json::parse(sent.get().body)["kind"], "transcribed");
  const json kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["seconds"], 1.0);

  // The wind-up of a page that ended without a recording of its own (the
  // one between, say) stops none.
  commands::EndScope between;
  between.page = first + 100;
  between.deadline = commands::EndClock::now() + commands::kEndDeadline;
  EXPECT_FALSE(commands::wind_up(*f.app, std::move(between)).recording_stopped);
  EXPECT_EQ(f.audio->open_streams(), 1) << "a page's wind-up stopped the recording of another page";

  // The ended page's late start and stop touch nothing of the second's.
  EXPECT_EQ(f.call_as(first, commands::recording_start, "recording_start").body, "null");
  const Answer late_stop = f.call_as(first, commands::recording_stop, "recording_stop");
  EXPECT_NE(late_stop.kind, Answer::Kind::Ok) << late_stop.body;
  EXPECT_EQ(f.audio->open_streams(), 1);
  EXPECT_EQ(f.ok("recording_stop")["seconds"], 3.0);
}

json draft_args(const std::string& text, const json& answered, bool last = false) {
  json args = {{"draft", {{"dictation", text}, {"speech", ""}}}, {"answered", answered}};
  if (last) args["final"] = true;
  return args;
}

// A transcribed recording stays until the page has written a draft that
// holds its text; an end before that keeps it beside the text. A page that
// navigates away writes once more as it unloads: its end waits for that
// write (and what it confirms is not kept), and takes none after.
TEST(PageEnds, TranscriptsAreLetGoOnlyOnceThePageHasWrittenThem) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"safe words"})"));
  auto transcribe = [&f](double seconds) {
    const auto id = f.services->dictation->add_pending(wav_of(seconds), seconds, f.app->page(),
                                                       RecordingOrigin::Microphone);
    const json sent = f.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}");
    EXPECT_EQ(sent["text"], "safe words");
    return json{{"kind", "pending"}, {"id", id}};
  };

  // Confirmed by a write of the page shown.
  const json confirmed = transcribe(1.0);
  EXPECT_EQ(f.services->dictation->held_count(), 1u);
  EXPECT_EQ(f.call("draft_save", draft_args("safe words", json::array({confirmed})).dump()).body, "null");
  EXPECT_EQ(f.services->dictation->held_count(), 0u);

  // Never confirmed: the page's end keeps it.
  transcribe(1.5);
  f.end_page();
  json kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]["seconds"], 1.5);

  // A page that navigates away: its last write confirms one, the other is
  // kept; a write of it after its end is refused.
  const std::uint64_t leaving = f.app->page();
  const json last_one = transcribe(2.0);
  transcribe(2.5);
  const std::uint64_t ended = f.app->documents().replace();
  ASSERT_EQ(ended, leaving);
  // The last write is made before the wind-up is under way here, so the
  // test does not race the bound the wind-up gives it.
  commands::expect_last_texts(ended);
  const Answer last_write =
      f.call_as(leaving, commands::draft_save, "draft_save", draft_args("safe words", json::array({last_one}), true));
  EXPECT_EQ(last_write.body, "null");
  std::promise<void> finished;
  commands::page_ended(*f.app, ended, true, [&finished] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  const Answer too_late =
      f.call_as(leaving, commands::draft_save, "draft_save", draft_args("old words", json::array()));
  EXPECT_EQ(too_late.kind, Answer::Kind::Error) << too_late.body;
  kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 2u) << kept.dump();
  EXPECT_TRUE(kept[0]["seconds"] == 2.5 || kept[1]["seconds"] == 2.5) << kept.dump();
  EXPECT_EQ(f.ok("draft_take")["dictation"], "safe words");
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
}

// The second of three claimed recordings cannot be sealed (no memory for
// its sealed bytes): the other two are kept, it is held again in memory,
// owned by no page, and the next end keeps it.
TEST(WindUp, AFailureWhileSealingHoldsThatRecordingAgain) {
  Fixture f;
  const auto one = f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  const auto two = f.services->dictation->add_pending(wav_of(2.0), 2.0, f.app->page(), RecordingOrigin::Microphone);
  const auto three = f.services->dictation->add_pending(wav_of(3.0), 3.0, f.app->page(), RecordingOrigin::Microphone);
  ASSERT_TRUE(f.services->unsent_key.prefetch(true).ok());
  const std::size_t sealed_two = f.services->dictation->held_recording(two)->wav->size() + kSealedOverhead;

  commands::WindUpReport report;
  {
    alloc_failure::FailAllocationsOf failing(sealed_two);
    report = f.wind_up(f.app->page());
  }
  EXPECT_EQ(report.kept, 2u);
  EXPECT_EQ(report.failed, std::vector<std::uint64_t>{two});
  EXPECT_FALSE(f.services->dictation->held_recording(one));
  EXPECT_FALSE(f.services->dictation->held_recording(three));
  ASSERT_TRUE(f.services->dictation->held_recording(two)) << "the recording that failed is gone";

  f.app->documents().replace();
  const auto again = f.wind_up(f.app->page());
  EXPECT_EQ(again.kept, 1u);
  std::vector<double> seconds;
  for (const auto& kept : f.ok("unsent_list")) seconds.push_back(kept["seconds"].get<double>());
  std::sort(seconds.begin(), seconds.end());
  EXPECT_EQ(seconds, (std::vector<double>{1.0, 2.0, 3.0}));
}

// Recordings that could not be kept anywhere at their page's end are
// listed with the kept ones, and a page sends or deletes them the same way.
TEST(WindUp, RecordingsHeldAgainAreListedSentAndDeletedLikeKeptOnes) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"held words"})"));
  for (int i = 0; i < 2; ++i) {
    f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  }
  ASSERT_TRUE(f.services->unsent_key.prefetch(true).ok());
  const std::size_t sealed = wav_of(1.0).size() + kSealedOverhead;
  {
    alloc_failure::FailAllocationsOf failing(sealed);
    EXPECT_EQ(f.wind_up(f.app->page()).failed.size(), 2u);
  }
  const json listed = f.ok("unsent_list");
  ASSERT_EQ(listed.size(), 2u) << listed.dump();
  const json sent_one = {{"kind", "unsent"}, {"id", listed[0]["id"]}};
  const json sent = f.ok("dictation_send", json{{"source", sent_one}}.dump());
  EXPECT_EQ(sent["text"], "held words");
  EXPECT_EQ(f.call("draft_save", draft_args("held words", json::array({sent_one})).dump()).body, "null");
  EXPECT_EQ(f.call("unsent_delete", json{{"id", listed[1]["id"]}}.dump()).body, "null");
  EXPECT_EQ(f.ok("unsent_list"), json::array());
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
}

// A credential store whose reads wait until the test lets them go.
class GatedKeyStore final : public KeyStore {
 public:
  Result<std::optional<std::string>, KeyError> get(KeyEntry entry) override {
    std::unique_lock lock(mutex_);
    ++asked_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    lock.unlock();
    return inner_.get(entry);
  }
  Status<KeyError> set(KeyEntry entry, std::string_view bytes) override { return inner_.set(entry, bytes); }
  Status<KeyError> remove(KeyEntry entry) override { return inner_.remove(entry); }
  Result<bool, KeyError> exists(KeyEntry entry) override { return inner_.exists(entry); }

  void wait_asked() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return asked_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  MemoryKeyStore inner_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int asked_ = 0;
  bool open_ = false;
};

// Two ends of the program at once (the event loop's return and an exit()
// on another thread): the later one waits for the first one's wind-up and
// gets its report; the recording is kept once.
TEST(ProgramEnd, ALaterEndWaitsForTheFirstOne) {
  auto store = std::make_shared<GatedKeyStore>();
  Fixture f(true, store);
  f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  const auto deadline = commands::EndClock::now() + 60s;
  auto first = std::async(std::launch::async, [&f, deadline] { return commands::program_ending(*f.app, deadline); });
  store->wait_asked();
  auto second = std::async(std::launch::async, [&f, deadline] { return commands::program_ending(*f.app, deadline); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout) << "the second end did not wait for the first";
  store->open();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(first.get().kept, 1u);
  EXPECT_EQ(second.get().kept, 1u);
  EXPECT_EQ(f.ok("unsent_list").size(), 1u);
}

}  // namespace
}  // namespace talvio::desktop
