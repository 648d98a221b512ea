// The ends of a page and of the program, as the back-end sees them: which
// page a document's calls belong to, what a page's wind-up may take, the
// page's texts as the confirmation of its transcripts, two ends at once,
// and a failure while sealing.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <thread>

#include "alloc_failure.hpp"
#include "commands/draft.hpp"
#include "dictation/live.hpp"
#include "fixture.hpp"
#include "held_recording.hpp"
#include "waits.hpp"
#include "common/diagnostics.hpp"
#include "app/page_documents.hpp"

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

  // Every ended page's writes are taken from the moment it ends until its
  // end is over, whichever way it ended; never one that was not shown yet.
  for (std::uint64_t page = 1; page <= 5; ++page) EXPECT_TRUE(documents.still_taken(page)) << page;
  EXPECT_FALSE(documents.still_taken(6));
  for (std::uint64_t page = 1; page <= 4; ++page) documents.end_over(page);
  for (std::uint64_t page = 1; page <= 4; ++page) EXPECT_FALSE(documents.still_taken(page)) << page;
  EXPECT_TRUE(documents.still_taken(5)) << "the page shown";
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
  // The running recording's live transcript.
  auto live = std::make_shared<LiveSession>();
  live->generation = f.services->recording_generation.load();
  {
    std::lock_guard lock(f.services->live.mutex);
    f.services->live.value = live;
  }

  // The first page's wind-up runs only now.
  commands::EndScope scope;
  scope.page = first;
  scope.deadline = commands::EndClock::now() + commands::kEndDeadline;
  const auto report = commands::wind_up(*f.app, std::move(scope));
  EXPECT_TRUE(report.recording_stopped);
  EXPECT_EQ(report.kept, 1u);
  EXPECT_EQ(f.audio->open_streams(), 1) << "the second page's recording was stopped";
  {
    std::lock_guard lock(f.services->live.mutex);
    EXPECT_EQ(f.services->live.value, live) << "the second page's live transcript was ended";
    f.services->live.value.reset();
  }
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

// A page ends while it records and the program ends before that page's
// wind-up has reached a thread: the program's end stops and keeps the
// recording the page's end took out of its slot; the page's late wind-up
// then finds nothing left, so it is kept once.
TEST(PageEnds, TheProgramsEndKeepsARecordingAPageEndTookBeforeItsWindUpRan) {
  Fixture f;
  const std::uint64_t first = f.app->page();
  f.record(1.0);
  ASSERT_EQ(f.call_as(first, commands::recording_start, "recording_start").body, "null");
  f.audio->wait_delivered();
  f.app->documents().replace();
  ASSERT_TRUE(commands::take_recording_of_page(*f.app, first));

  const auto program = f.wind_up(std::nullopt);
  EXPECT_TRUE(program.recording_stopped);
  EXPECT_EQ(program.kept, 1u);
  EXPECT_EQ(f.audio->open_streams(), 0);
  const auto late = f.wind_up(first);
  EXPECT_FALSE(late.recording_stopped);
  EXPECT_EQ(late.kept, 0u);
  const json kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["seconds"], 1.0);
}

// A page's end that cannot have the data key (the keyring locked since
// start-up) still claims its page's recordings: they are held again, owned
// by no page and listed for the next page, which is told; the next end
// that has the key keeps them.
TEST(PageEnds, WithoutTheDataKeyAPagesRecordingsAreListedForTheNextPage) {
  Fixture f;
  f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  f.keys->inject(MemoryKeyStore::Failure::Locked);
  f.events->clear();
  f.end_page();
  EXPECT_TRUE(announced_unsent(*f.events)) << "the next page was not told";
  const json listed = f.ok("unsent_list");
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["seconds"], 1.0);
  // Another page's late end would find it too: it is no page's.
  f.keys->inject(MemoryKeyStore::Failure::None);
  EXPECT_EQ(f.wind_up(f.app->page() + 50).kept, 1u);
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  EXPECT_EQ(f.ok("unsent_list").size(), 1u);
}

// An opened file is held like a recording: its data key is fetched as it
// is opened, so a keyring locked afterwards does not stop its page's end
// from keeping it.
TEST(PageEnds, AnOpenedFileHasItsDataKeyAtHandBeforeAnyEnd) {
  Fixture f;
  const std::filesystem::path wav = f.folder.path() / "talk.wav";
  write_file(wav, write_wav(std::vector<float>(24000, 0.1f), 16000));
  ASSERT_EQ(f.ok("file_open", json{{"path", wav.string()}}.dump())["seconds"], 1.5);
  for (int i = 0; i < 6000 && !f.services->unsent_key.cached(); ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(f.services->unsent_key.cached()) << "the data key was not fetched as the file opened";
  f.keys->inject(MemoryKeyStore::Failure::Locked);
  f.end_page();
  const json kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(f.services->dictation->held_count(), 0u) << "it was held again instead of kept";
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
  // The last write is judged after the page's number moved on and before
  // its end has begun, as it may be while the main thread is between the
  // two: it is taken. (Made before the wind-up, the test does not race the
  // bound the wind-up gives it.)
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

// The page writes once more as it unloads, beside a write still on its
// way: the earlier write, coming to the disk after the last one, does not
// put older texts over it; a write made after it (the unload did not
// happen after all) does.
TEST(PageEnds, AWriteMadeBeforeThePagesLastOneNeverLandsOverIt) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  Args earlier("draft_save", draft_args("older words", json::array()), page, f.app->next_arrival());
  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_args("latest words", json::array(), true)).body,
            "null");
  const Answer late = f.call_with(commands::draft_save, std::move(earlier));
  EXPECT_EQ(late.kind, Answer::Kind::Error) << late.body;
  EXPECT_EQ(f.ok("draft_take")["dictation"], "latest words");
  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_args("typed after", json::array())).body,
            "null");
  EXPECT_EQ(f.ok("draft_take")["dictation"], "typed after");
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

// Keeps the registry's recording `id` on the runtime, as a send that was
// declined does; the future says whether it was written.
std::future<bool> keep_in_background(Fixture& f, std::uint64_t id) {
  auto keeping = std::make_shared<std::promise<bool>>();
  auto kept = keeping->get_future();
  f.runtime.spawn([&f, id, keeping]() -> awaitable<void> {
    auto result = co_await f.services->dictation->keep_pending(f.runtime, id, 1700000000);
    keeping->set_value(result.ok());
  });
  return kept;
}

// A keep that a send began is on its way (sealing waits for the keyring)
// when a wind-up claims: the claim waits for it; a keep that lands is not
// kept again, one that fails is the wind-up's to keep.
TEST(WindUp, AKeepInFlightIsWaitedForAndNeverKeptTwice) {
  for (const bool lands : {true, false}) {
    SCOPED_TRACE(lands ? "the keep lands" : "the keep fails");
    auto store = std::make_shared<GatedKeyStore>();
    Fixture f(true, store);
    const std::uint64_t page = f.app->page();
    const auto id = f.services->dictation->add_pending(wav_of(1.0), 1.0, page, RecordingOrigin::Microphone);
    auto kept = keep_in_background(f, id);
    store->wait_asked();
    auto claiming = std::async(std::launch::async, [&f, page] {
      return f.services->dictation->claim(page, commands::EndClock::now() + 60s, 1700000000);
    });
    if (lands) {
      store->open();
    } else {
      store->open_locked();
    }
    ASSERT_EQ(kept.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(kept.get(), lands);
    ASSERT_EQ(claiming.wait_for(30s), std::future_status::ready);
    const auto claimed = claiming.get();
    ASSERT_EQ(claimed.size(), lands ? 0u : 1u) << "kept twice, or the failed keep's recording left behind";
    if (!lands) {
      EXPECT_EQ(claimed[0].id, id);
      f.services->dictation->kept_claimed(id);
    }
    EXPECT_EQ(f.services->dictation->held_count(), 0u);
  }
}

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

// A failed allocation anywhere in a wind-up, a page's or the program's
// (the stop, the key, the claim, a keep, the report), loses nothing: each recording is either kept
// or still held, owned by no page, and the next end keeps it. Every size
// up to a few hundred bytes is failed in turn, so whatever the wind-up
// allocates on its way fails once.
TEST(WindUp, AFailedAllocationAtAnyStepLosesNothing) {
  const std::vector<double> lengths{1.0, 2.0, 3.0};
  std::vector<std::size_t> sizes;
  for (std::size_t size = 1; size <= 640; ++size) sizes.push_back(size);
  for (double seconds : lengths) sizes.push_back(wav_of(seconds).size() + kSealedOverhead);
  for (const bool program : {false, true})
  for (const std::size_t size : sizes) {
    SCOPED_TRACE(std::string(program ? "the program's end" : "a page's end") + ", allocations of " +
                 std::to_string(size) + " bytes fail");
    Fixture f;
    for (double seconds : lengths) {
      f.services->dictation->add_pending(wav_of(seconds), seconds, f.app->page(), RecordingOrigin::Microphone);
    }
    ASSERT_TRUE(f.services->unsent_key.prefetch(true).ok());
    const std::uint64_t ended = f.app->documents().replace();
    commands::WindUpReport report;
    {
      alloc_failure::FailAllocationsOf failing(size);
      report = program ? f.wind_up(std::nullopt) : f.wind_up(ended);
    }
    const std::size_t held = f.services->dictation->held_count();
    EXPECT_EQ(report.kept + held, lengths.size()) << "a recording was destroyed unkept";
    if (held > 0) {
      EXPECT_TRUE(report.lost_something());
    }
    // The next page's end finds what is still held: it is no page's.
    f.app->documents().replace();
    f.wind_up(f.app->page());
    EXPECT_EQ(f.services->dictation->held_count(), 0u);
    std::vector<double> kept;
    for (const auto& one : f.ok("unsent_list")) kept.push_back(one["seconds"].get<double>());
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, lengths);
  }
}

// The program's end whose claim fails (no memory for its list): nothing
// is kept, so everything still held is named as lost and the end reports
// the loss; the recordings stay held for as long as the process lives.
TEST(ProgramEnd, AFailedClaimNamesEveryRecordingAsLost) {
  Fixture f;
  std::vector<std::uint64_t> ids;
  for (double seconds : {1.0, 2.0}) {
    ids.push_back(f.services->dictation->add_pending(wav_of(seconds), seconds, f.app->page(),
                                                     RecordingOrigin::Microphone));
  }
  ASSERT_TRUE(f.services->unsent_key.prefetch(true).ok());
  commands::WindUpReport report;
  {
    alloc_failure::FailAllocationsOf failing(ids.size() * sizeof(Dictation::Claimed));
    report = commands::finish_program(*f.app, commands::EndClock::now() + 60s);
  }
  EXPECT_TRUE(report.step_failed);
  EXPECT_EQ(report.kept, 0u);
  EXPECT_EQ(report.lost, ids);
  EXPECT_TRUE(report.lost_something());
  EXPECT_EQ(f.services->dictation->held_count(), ids.size());
}

// A keep a send began waits for the data key when the program's end
// begins, asking the keyring itself or behind another fetch that holds the
// ask: it is not writing, so it gives up at the end's deadline instead of
// holding the end past it (or until the keyring answers), and the end
// names its recording as lost.
TEST(ProgramEnd, AKeepWaitingForTheDataKeyGivesUpAtTheDeadline) {
  for (const bool another_fetch : {false, true}) {
    SCOPED_TRACE(another_fetch ? "another fetch holds the ask" : "the keep asks");
    auto store = std::make_shared<GatedKeyStore>();
    Fixture f(true, store);
    std::future<talvio::Status<SealError>> fetch;
    if (another_fetch) {
      fetch = std::async(std::launch::async, [&f] { return f.services->unsent_key.prefetch(true); });
      store->wait_asked();
    }
    const auto id =
        f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
    auto kept = keep_in_background(f, id);
    if (!another_fetch) store->wait_asked();
    auto ending = std::async(std::launch::async,
                             [&f] { return commands::finish_program(*f.app, commands::EndClock::now() + 300ms); });
    // The keyring stays frozen until the end is over.
    ASSERT_EQ(ending.wait_for(30s), std::future_status::ready) << "the end waited for the keyring";
    const auto report = ending.get();
    EXPECT_EQ(report.lost, std::vector<std::uint64_t>{id});
    EXPECT_TRUE(report.lost_something());
    ASSERT_EQ(kept.wait_for(30s), std::future_status::ready);
    EXPECT_FALSE(kept.get());
    // The fetch gave up at the deadline too; its ask goes on (and fills
    // the cache) once the keyring answers.
    if (another_fetch) {
      EXPECT_EQ(fetch.get().error(), DataKey::no_answer_in_time());
    }
    store->open();
  }
}

// The page's texts written nowhere (a folder in the draft's place, no spare
// folder): the end's request is answered by the failed write, the texts are
// held in memory, and the program's end names them as lost; a write that
// lands again clears that.
TEST(ProgramEnd, TextsWrittenNowhereAreNamedAsLost) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  const fs::path in_the_way = f.folder.path() / "data" / "draft.tlvd";
  fs::create_directories(in_the_way);
  json asked = draft_args("words", json::array());
  asked["flush"] = 7u;
  EXPECT_EQ(json::parse(f.call_as(page, commands::draft_save, "draft_save", asked).body)["code"], "storage");
  EXPECT_TRUE(f.services->texts(*f.app).written_for(7)) << "the end would wait for a write that failed";
  EXPECT_TRUE(commands::finish_program(*f.app, commands::EndClock::now() + 60s).texts_lost);
  fs::remove(in_the_way);
  EXPECT_EQ(f.call_as(page, commands::draft_save, "draft_save", draft_args("words", json::array())).body, "null");
  const auto report = commands::finish_program(*f.app, commands::EndClock::now() + 60s);
  EXPECT_FALSE(report.texts_lost);
  EXPECT_FALSE(report.lost_something());
}

// A recording held in memory is listed as held; a second send of it while
// the first is on its way is refused as a kept one's would be.
TEST(WindUp, AHeldRecordingIsListedAsHeldAndSentOnceAtATime) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions",
              FakeReply::json(R"({"text":"held words"})").after(std::chrono::minutes(10)));
  const json listed = hold_a_recording(f);
  ASSERT_EQ(listed.size(), 1u);
  const std::string source = json{{"source", {{"kind", "unsent"}, {"id", listed[0]["id"]}}}}.dump();
  auto first = std::async(std::launch::async, [&f, source] { return f.call("dictation_send", source); });
  for (int i = 0; i < 6000 && f.server.request_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.server.request_count(), 1u);
  const Answer second = f.call("dictation_send", source);
  ASSERT_EQ(second.kind, Answer::Kind::Error) << second.body;
  EXPECT_EQ(json::parse(second.body)["code"], "alreadySending") << second.body;
  // The page's end stops the first send's upload and keeps the recording.
  f.end_page();
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  const json after = f.ok("unsent_list");
  ASSERT_EQ(after.size(), 1u) << after.dump();
  EXPECT_FALSE(after[0].contains("held")) << after.dump();
}

// A draft confirms only the writing page's transcribed recordings: one
// waiting for consent, and another page's, stay; a live transcript's
// recording counts as transcribed once it stopped.
TEST(PageEnds, ADraftConfirmsOnlyItsOwnPagesAnsweredRecordings) {
  Fixture f;
  const std::uint64_t page = f.app->page();
  auto& dictation = *f.services->dictation;
  const auto waiting = dictation.add_pending(wav_of(1.0), 1.0, page, RecordingOrigin::Microphone);
  const auto live = dictation.add_pending(wav_of(1.0), 1.0, page, RecordingOrigin::Microphone);
  const auto others = dictation.add_pending(wav_of(1.0), 1.0, page + 1, RecordingOrigin::Microphone);
  ASSERT_TRUE(dictation.mark_answered(live));
  ASSERT_TRUE(dictation.mark_answered(others));
  json answered = json::array();
  for (auto id : {waiting, live, others}) answered.push_back({{"kind", "pending"}, {"id", id}});
  EXPECT_EQ(f.call("draft_save", draft_args("words", answered).dump()).body, "null");
  EXPECT_TRUE(dictation.has_pending(waiting)) << "a recording waiting for consent was let go";
  EXPECT_FALSE(dictation.held_recording(live)) << "the live transcript's recording stayed";
  EXPECT_TRUE(dictation.held_recording(others)) << "another page's recording was let go";
}

// A keep that fails after its page's end is over (an opened file kept as
// the page reloaded, the keyring locked) is held as the end holds one: no
// page's, listed for the next page, kept by a later end.
TEST(PageEnds, AKeepThatFailsAfterItsPagesEndIsListedForTheNext) {
  auto store = std::make_shared<GatedKeyStore>();
  Fixture f(true, store);
  const std::uint64_t page = f.app->page();
  const auto id = f.services->dictation->add_pending(wav_of(1.0), 1.0, page, RecordingOrigin::File);
  auto kept = keep_in_background(f, id);
  store->wait_asked();
  f.app->documents().replace();
  // The page's end, its wait for the keep already over.
  EXPECT_TRUE(f.services->dictation->claim(page, commands::EndClock::now(), 1700000000).empty());
  store->open_locked();
  ASSERT_EQ(kept.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(kept.get());
  const auto listed = f.services->dictation->listed_held();
  ASSERT_EQ(listed.size(), 1u) << "the recording stayed its ended page's, unlisted";
  EXPECT_EQ(f.services->dictation->held_listed_as(listed[0].id), id);
}

// A page's end closes its microphone at once, not when its wind-up gets
// its turn: here the wind-up waits behind an earlier one that waits for
// the keyring, and the recording is stopped all the same.
TEST(PageEnds, APagesEndStopsItsRecordingAtOnce) {
  auto store = std::make_shared<GatedKeyStore>();
  Fixture f(true, store);
  f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  // The first page's end holds the wind-up until the keyring answers.
  std::promise<void> first_done;
  commands::page_ended(*f.app, f.app->documents().replace(), false, [&first_done] { first_done.set_value(); });
  store->wait_asked();
  const std::uint64_t second = f.app->page();
  f.record(30.0);
  ASSERT_EQ(f.call_as(second, commands::recording_start, "recording_start").body, "null");
  f.audio->wait_delivered();
  ASSERT_EQ(f.audio->open_streams(), 1);
  std::promise<void> second_done;
  commands::page_ended(*f.app, f.app->documents().replace(), false, [&second_done] { second_done.set_value(); });
  for (int i = 0; i < 6000 && f.audio->open_streams() > 0; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(f.audio->open_streams(), 0) << "the ended page's microphone stayed open until its wind-up";
  auto first_future = first_done.get_future();
  EXPECT_EQ(first_future.wait_for(0s), std::future_status::timeout) << "the microphone closed only once the first wind-up was over";
  auto second_future = second_done.get_future();
  EXPECT_EQ(second_future.wait_for(0s), std::future_status::timeout) << "the wind-up did not wait its turn";
  store->open();
  ASSERT_EQ(first_future.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(second_future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(f.ok("unsent_list").size(), 2u);
}

// The page's last write came in before its end and waits on the credential
// store (the data key was never fetched) past the bound the end gives the
// page: the page is answered that its texts are held, and the end waits for
// that write, so the recording it confirms is not kept beside its text,
// and the next page reads the text.
TEST(PageEnds, ALastWriteInHandIsWaitedForAndItsRecordingNotKeptBesideIt) {
  auto store = std::make_shared<GatedKeyStore>();
  store->open();
  store->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  Fixture f(true, store);
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"safe words"})"));
  const std::uint64_t leaving = f.app->page();
  const auto id = f.services->dictation->add_pending(wav_of(2.0), 2.0, leaving, RecordingOrigin::Microphone);
  EXPECT_EQ(f.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}")["text"],
            "safe words");
  store->close();
  LogWatch log;
  auto last_write = std::async(std::launch::async, [&f, leaving, id] {
    return f.call_as(leaving, commands::draft_save, "draft_save",
                     draft_args("safe words", json::array({json{{"kind", "pending"}, {"id", id}}}), true));
  });
  store->wait_asked();
  const std::uint64_t ended = f.app->documents().replace();
  std::promise<void> finished;
  commands::page_ended(*f.app, ended, true, [&finished] { finished.set_value(); });
  ASSERT_TRUE(log.wait_for("the last write of the page that was left is still being written"));
  store->open();
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_EQ(last_write.get().body, R"({"held":true})");
  EXPECT_EQ(f.ok("unsent_list"), json::array()) << "the recording was kept beside its text";
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  EXPECT_EQ(f.ok("draft_take")["dictation"], "safe words");
}

// The program's end passes its deadline while a write of the texts still
// waits on the credential store: the write gives up then, so the end is
// over at its deadline and names the texts as lost because the keychain did
// not answer (not because the end cut a write short). The page was
// answered that they were held.
TEST(ProgramEnd, TextsWhoseWriteWaitsOnTheKeyringAtTheDeadlineAreNamedAsLost) {
  auto store = std::make_shared<GatedKeyStore>();
  Fixture f(true, store);
  const std::uint64_t page = f.app->page();
  auto write = std::async(std::launch::async, [&f, page] {
    return f.call_as(page, commands::draft_save, "draft_save", draft_args("words", json::array()));
  });
  store->wait_asked();
  LogWatch log;
  const auto report = commands::finish_program(*f.app, commands::EndClock::now() + 300ms);
  EXPECT_TRUE(report.texts_lost);
  EXPECT_TRUE(report.lost_something());
  EXPECT_TRUE(log.wait_for("are lost: the keychain did not answer, so they could not be sealed"));
  EXPECT_EQ(write.get().body, R"({"held":true})") << "the write landed without a key";
  store->open();
}

// A page that navigates away makes its last write, which reaches no disk
// (the keyring locked, the key never fetched): its end says the texts
// could not be written and are held, not that the page was too late.
TEST(PageEnds, ALastWriteThatFailedIsNamedForWhatHappened) {
  Fixture f;
  f.keys->inject(MemoryKeyStore::Failure::Locked);
  const std::uint64_t leaving = f.app->page();
  const Answer last = f.call_as(leaving, commands::draft_save, "draft_save", draft_args("words", json::array(), true));
  EXPECT_EQ(last.kind, Answer::Kind::Error) << last.body;
  LogWatch log;
  const std::uint64_t ended = f.app->documents().replace();
  std::promise<void> finished;
  commands::page_ended(*f.app, ended, true, [&finished] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(log.wait_for("the page that was left could not write its texts; they are held in memory"));
  EXPECT_FALSE(log.saw("in time"));
}

}  // namespace
}  // namespace talvio::desktop
