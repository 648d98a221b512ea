/*
 * Runs whole readings of text to speech against a scripted server and a fake sound output, and
 * checks how each ends, what was sent and what was queued. A typical test scripts the server's
 * replies, calls start() for a future, waits until the server has a request or the output a clip,
 * acts through control, and then takes the result from the future. The reading runs in the
 * background, so those waits fix the moment at which a stop, pause or second reading strikes.
 * Clips count as heard only once finish_all() is called, so a reading meant to end as Done needs
 * it. A few tests skip all this and check plain functions or the cancellable spawn directly.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <atomic>
#include <fstream>
#include <optional>
#include <stdexcept>

#include "reader_support.hpp"
#include "runtime/cancellable_spawn.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// A ceiling for things that must happen, not a delay: a wait on a future returns as soon as the
// result is there, so the full 30 s pass only when a test is failing.
constexpr auto kLimit = 30s;

// Leaves the future's result in place, so a test can first check with a short wait that a reading
// is still open and later take its outcome from the same future.
bool ready(std::future<ReadResult>& f, std::chrono::milliseconds wait = kLimit) {
  return f.wait_for(wait) == std::future_status::ready;
}

// Takes the result out of the future, so it can be called once per reading. An error is recorded
// as a test failure with its message; the Done returned then is only a filler that lets the test
// go on.
ReadOutcome outcome_of(std::future<ReadResult>& f) {
  EXPECT_TRUE(ready(f));
  auto r = f.get();
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
  return r.ok() ? r.value() : ReadOutcome::Done;
}

// The counterpart of outcome_of for readings that must fail: it also uses up the future, and a
// success is recorded as a test failure and gives a default error.
SpeechError error_of(std::future<ReadResult>& f) {
  EXPECT_TRUE(ready(f));
  auto r = f.get();
  EXPECT_FALSE(r.ok());
  return r.ok() ? SpeechError{} : r.error();
}

// Counts this process's threads by name. Linux lists each thread as a folder in /proc/self/task,
// whose comm file holds the name. Where comm cannot be opened, as for the "." entry or a thread
// that has just ended, the name stays empty and is not counted.
std::size_t playback_threads() {
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* e = readdir(dir)) {
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    // Linux keeps at most 15 characters of a thread name. This one has exactly 15, so it can be
    // compared whole; a longer name would be cut and never match.
    if (name == "talvio-playback") ++n;
  }
  closedir(dir);
  return n;
}

class Reading : public ReadingFixture, public ::testing::Test {
 protected:
  // This one reply serves as many requests as a test makes, three in the first test and up to 300
  // in the last one of this fixture. A test that needs other answers scripts the same path again.
  void SetUp() override { server->on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio())); }
};

TEST_F(Reading, ReadsEveryPartInOrderAndEndsWhenHeard) {
  Progress progress;
  auto reading = start(mistral(paragraphs(3)), &progress);
  // All three clips are queued before any is heard: synthesis runs ahead of playback and does not
  // wait for it.
  ASSERT_TRUE(output->wait_appended(3, kLimit));
  EXPECT_FALSE(ready(reading, 20ms));  // three clips still to be heard
  output->finish_all();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);
  EXPECT_EQ(progress.seen(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  auto sent = server->requests_to("POST", "/v1/audio/speech");
  ASSERT_EQ(sent.size(), 3u);
  const std::string text = paragraphs(3);
  // The text is split at blank lines, and the break itself is not sent: part 1 is what stands
  // before the first "\n\n".
  EXPECT_EQ((*sent[0].json)["input"], text.substr(0, text.find("\n\n")));
  EXPECT_EQ((*sent[0].json)["voice_id"], "v1");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer test-key");
  EXPECT_EQ(output->appended()[0].rate, 24000u);
}

TEST_F(Reading, StopWhilePartThreeIsSynthesised) {
  server->on("POST", "/v1/audio/speech",
            {FakeReply::json(mistral_audio()), FakeReply::json(mistral_audio()),
             FakeReply::json(mistral_audio()).after(30s)});
  Progress progress;
  auto reading = start(mistral(paragraphs(5)), &progress);
  // Two replies came at once and the third is held for 30 s, so with the third request in, the
  // reading is certain to be waiting for part 3.
  ASSERT_TRUE(wait_requests(3));
  control.stop_reading();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped);
  // Part 3 was reported although its sound never came, so progress is told before a part's answer
  // arrives.
  EXPECT_EQ(progress.seen().back(), (std::pair<std::uint64_t, std::uint64_t>{3, 5}));
  EXPECT_EQ(output->pending(), 0u);  // the stop cleared what was queued
  // Parts 4 and 5 were never asked for.
  EXPECT_EQ(server->request_count(), 3u);
}

TEST_F(Reading, StopHangsUpOnTheRequestInFlight) {
  struct Case {
    const char* name;
    TtsProvider provider;
    std::string method;
    std::string path;
    std::string voice;  // Mistral: empty lists the voices first
  };
  const Case cases[] = {
      {"mistral speech", TtsProvider::Mistral, "POST", "/v1/audio/speech", "v1"},
      {"mistral voice list", TtsProvider::Mistral, "GET", "/v1/audio/voices", ""},
      {"google", TtsProvider::Google, "POST", "/v1/text:synthesize", ""},
      {"elevenlabs", TtsProvider::ElevenLabs, "POST", "/v1/text-to-speech/EXAVITQu4vr4xnSDxMaL", ""},
      {"gemini", TtsProvider::Gemini, "POST", "/v1beta/models/gemini-3.8-flash-tts:generateContent", ""},
  };
  for (const auto& c : cases) {
    // The service holds its answer far longer than the test waits.
    server->on(c.method, c.path, FakeReply::json("{}").after(30s));
    // One server serves all the cases and its counters keep growing, so each case measures from
    // where the last one left them.
    const std::size_t requests = server->request_count();
    const std::size_t hangups = server->hangups();
    ReadRequest r = mistral("One part.", c.voice);
    r.provider = c.provider;
    auto reading = start(r);
    ASSERT_TRUE(wait_requests(requests + 1)) << c.name;
    control.stop_reading();
    EXPECT_TRUE(server->wait_hangups(hangups + 1, 30s)) << c.name << ": the request went on after the stop";
    EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped) << c.name;
    // Exactly one more request: the broken connection is not taken for a passing failure and tried
    // again.
    EXPECT_EQ(server->request_count(), requests + 1) << c.name;
  }
}

TEST_F(Reading, StopDropsTheRealtimeSpeechSocket) {
  // Set by the service's script, which blocks on its own thread while the test goes on, hence the
  // atomics.
  std::atomic<bool> holding{false};
  std::atomic<bool> ended{false};
  std::atomic<bool> saw_close{false};
  server->on_websocket("/v1/realtime", [&](testing::FakeWebSocket& ws) {
    ws.receive_json();  // the configuration; the answer never comes
    holding = true;
    ended = ws.wait_ended(60s);
    // The frames are looked through only after the socket has ended, so a close frame sent on the
    // way out would be among them.
    for (const auto& f : ws.frames()) saw_close = saw_close || f.kind == testing::FakeFrame::Kind::Close;
  });
  ReadRequest r = mistral("One part.");
  r.provider = TtsProvider::OpenAi;
  auto reading = start(r);
  // At most 6000 waits of 5 ms, which is 30 s. Once the script holds the socket, the stop is sure
  // to hit an open connection.
  for (int i = 0; i < 6000 && !holding; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(holding);
  control.stop_reading();
  // Far sooner than the service would end it (60 s); the script's end is
  // also what lets the test's variables go.
  ASSERT_TRUE(server->wait_websockets_ended(1, 50s));
  EXPECT_TRUE(ended) << "the socket stayed open after the stop";
  EXPECT_FALSE(saw_close);  // dropped, not closed
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped);
}

TEST_F(Reading, ASecondReadingSupersedesTheFirst) {
  // Replies go out in the order of the requests: the first reading gets the immediate one and the
  // one held for 5 s, the second reading gets the third.
  server->on("POST", "/v1/audio/speech",
            {FakeReply::json(mistral_audio()), FakeReply::json(mistral_audio()).after(5s),
             FakeReply::json(mistral_audio())});
  Progress first_progress;
  auto first = start(mistral(paragraphs(2)), &first_progress);
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  // Now the first reading has both a clip in the queue and a request in flight, and the switch
  // must deal with both.
  ASSERT_TRUE(wait_requests(2));
  Progress second_progress;
  auto second = start(mistral("Another text."), &second_progress);
  EXPECT_EQ(outcome_of(first), ReadOutcome::Stopped);
  // The count runs over the output's whole life: one clip of the first reading and one of the
  // second make 2. A late part of the first would make it 3.
  ASSERT_TRUE(output->wait_appended(2, kLimit));
  output->finish_all();
  EXPECT_EQ(outcome_of(second), ReadOutcome::Done);
  EXPECT_EQ(second_progress.seen(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 1}}));
  EXPECT_EQ(output->appended().size(), 2u);  // nothing of the first after the switch
  // One player and one thread serve both readings.
  EXPECT_EQ(output->openings(), 1u);
  EXPECT_EQ(playback_threads(), 1u);
}

TEST_F(Reading, PauseWithTheLastPartQueuedKeepsTheReadingOpen) {
  auto reading = start(mistral("Short text."));
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  control.pause_reading();
  output->finish_all();  // nothing plays while paused
  EXPECT_FALSE(ready(reading, 20ms));
  control.resume_reading();
  output->finish_all();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);

  auto again = start(mistral("Short text."));
  ASSERT_TRUE(output->wait_appended(2, kLimit));
  control.pause_reading();
  control.stop_reading();
  EXPECT_EQ(outcome_of(again), ReadOutcome::Stopped);
  EXPECT_FALSE(output->paused());  // a stop lifts the pause
}

TEST_F(Reading, PauseWhileTheFirstPartIsSynthesisedHoldsItsSound) {
  // The delay leaves time for the pause to arrive before there is any clip, and so before a player
  // exists.
  server->on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio()).after(200ms));
  auto reading = start(mistral("Short text."));
  ASSERT_TRUE(wait_requests(1));
  control.pause_reading();
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  EXPECT_TRUE(output->paused());  // the player made for it starts paused
  output->finish_all();
  // finish_all() changed nothing: the clip is still queued because the output is paused.
  EXPECT_EQ(output->pending(), 1u);
  control.resume_reading();
  output->finish_all();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);
}

TEST_F(Reading, PassingFailuresAreRepeatedThenReported) {
  server->on("POST", "/v1/audio/speech",
            {FakeReply::json("{}", 429), FakeReply::json("{}", 429), FakeReply::json(mistral_audio())});
  Progress progress;
  auto reading = start(mistral("One part."), &progress);
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  output->finish_all();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);
  EXPECT_EQ(server->request_count(), 3u);
  // Three requests but one event: repeating a part does not report it again.
  EXPECT_EQ(progress.seen().size(), 1u);

  // Sets the count back to zero, so that the requests of the failing reading are counted alone.
  server->clear_requests();
  server->on("POST", "/v1/audio/speech", FakeReply::json("{}", 429));
  auto failing = start(mistral("One part."));
  auto e = error_of(failing);
  EXPECT_EQ(e.kind, SpeechError::Kind::Provider);
  EXPECT_EQ(e.provider.kind, ProviderError::Kind::RateLimited);
  // The first try and three repeats, after which the failure is handed to the caller.
  EXPECT_EQ(server->request_count(), 4u);
}

TEST_F(Reading, OtherFailuresEndAtOnceAndLeaveQueuedPartsPlaying) {
  server->on("POST", "/v1/audio/speech", {FakeReply::json(mistral_audio()), FakeReply::json("{}", 401)});
  auto reading = start(mistral(paragraphs(3)));
  // No finish_all() comes first: the error must arrive while part 1 is still unheard, so a failed
  // reading does not wait for its queue.
  auto e = error_of(reading);
  EXPECT_EQ(e.provider.kind, ProviderError::Kind::InvalidKey);
  // The 401 is not repeated, and part 3 is not asked for.
  EXPECT_EQ(server->request_count(), 2u);
  EXPECT_EQ(output->pending(), 1u);  // part 1 goes on playing
  EXPECT_EQ(output->clears(), 0u);   // nothing stopped the player
}

TEST_F(Reading, ChecksBeforeAnythingIsSent) {
  struct Case {
    std::string text;
    // Three states: unset ends the reading with NeedsConsent, false with Declined, and true lets
    // it go on to the next check.
    std::optional<bool> consent;
    TtsProvider provider;
    std::optional<SpeechError::Kind> error;
  };
  (void)keys->remove(KeyEntry::api_key(KeyGroup::Google));
  // The order of the checks shows here: the blank text comes without consent and still gives
  // NoText, so the text is looked at before the consent.
  const Case cases[] = {
      {" \n ", std::nullopt, TtsProvider::Mistral, SpeechError::Kind::NoText},
      {"text", false, TtsProvider::Mistral, SpeechError::Kind::Declined},
      {"text", std::nullopt, TtsProvider::Mistral, std::nullopt},  // needsConsent
      {"text", true, TtsProvider::Gemini, SpeechError::Kind::MissingKey},
  };
  for (const auto& c : cases) {
    ReadRequest r = mistral(c.text);
    r.consent = c.consent;
    r.provider = c.provider;
    auto reading = start(r);
    if (c.error) {
      auto e = error_of(reading);
      EXPECT_EQ(e.kind, *c.error) << c.text;
      if (e.kind == SpeechError::Kind::MissingKey) {
        EXPECT_EQ(e.message(), "no API key is stored for google");
      }
    } else {
      EXPECT_EQ(outcome_of(reading), ReadOutcome::NeedsConsent);
    }
  }
  EXPECT_EQ(server->request_count(), 0u);
  EXPECT_EQ(control.generation->current(), 1u);  // only the reading with the missing key took over
}

TEST_F(Reading, NoOutputDeviceFailsWithPlaybackAndTheNextReadingOpensIt) {
  // Stays in force for every later opening until it is set to nullopt.
  output->fail_opening("no output device");
  Progress progress;
  auto reading = start(mistral("One part."), &progress);
  auto e = error_of(reading);
  EXPECT_EQ(e.kind, SpeechError::Kind::NoOutputDevice);
  EXPECT_EQ(e.message(), "no output device could be opened: no output device");
  EXPECT_EQ(progress.seen().size(), 1u);
  // The part was reported and synthesised before the output failed, so the device is opened only
  // once there is sound to play.
  EXPECT_EQ(server->request_count(), 1u);

  output->fail_opening(std::nullopt);
  auto next = start(mistral("One part."));
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  output->finish_all();
  EXPECT_EQ(outcome_of(next), ReadOutcome::Done);
}

TEST_F(Reading, AHungSoundServerDoesNotBlockStopPauseAndResumeForEver) {
  output->hang_opening(true);
  // A command held up by the opening would wait for its 30 s.
  control.open_timeout = 30s;
  auto reading = start(mistral("One part."));
  ASSERT_TRUE(wait_requests(1));
  std::this_thread::sleep_for(50ms);  // the clip waits for the opening
  // Each answers at once: the opening waits without the slot's lock.
  for (auto [name, command] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"pause", [&] { control.pause_reading(); }},
           {"resume", [&] { control.resume_reading(); }},
           {"stop", [&] { control.stop_reading(); }}}) {
    // The 10 s bound lies well under the 30 s opening timeout, so a command that waited for the
    // opening could not pass, while a slow machine still can. The stop comes last because it ends
    // the reading.
    const auto asked = std::chrono::steady_clock::now();
    command();
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 10s) << name;
  }
  output->release_opening();
  // The opening succeeded after the stop: its clip is refused, not heard.
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped);
  EXPECT_TRUE(output->appended().empty());
}

TEST_F(Reading, TheEndIsToldByTheQueueNotFoundByThePoll) {
  // Longer than the 30 s ready() waits: were the end found only by the poll, the check after
  // finish_all() would time out.
  control.playback_poll = 60s;
  auto reading = start(mistral("One part."));
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  EXPECT_FALSE(ready(reading, 20ms));
  output->finish_all();
  EXPECT_TRUE(ready(reading));
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);
}

TEST_F(Reading, ALostOutputEndsTheReadingAndTheNextOneOpensANewOutput) {
  control.playback_poll = 60s;
  auto reading = start(mistral(paragraphs(2)));
  ASSERT_TRUE(output->wait_appended(2, kLimit));
  output->fail_output("the sound server went away");
  auto e = error_of(reading);
  EXPECT_EQ(e.kind, SpeechError::Kind::NoOutputDevice);
  EXPECT_EQ(e.message(), "no output device could be opened: the sound server went away");

  auto next = start(mistral("One part."));
  // Two clips went to the lost output and one goes to the new one, which makes 3 in all.
  ASSERT_TRUE(output->wait_appended(3, kLimit));
  output->finish_all();
  EXPECT_EQ(outcome_of(next), ReadOutcome::Done);
  EXPECT_EQ(output->openings(), 2u);
  // The lost output's thread let go of its stream, then ended (a moment
  // later: it closes the stream on its way out).
  const auto lost_thread_gone = [&] { return output->open_streams() == 1 && playback_threads() == 1; };
  // At most 3000 waits of 10 ms, which is 30 s. Both conditions are awaited together because the
  // stream and the thread go at slightly different moments.
  for (int i = 0; i < 3000 && !lost_thread_gone(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(output->open_streams(), 1u);
  EXPECT_EQ(playback_threads(), 1u);
}

TEST_F(Reading, StopWithNothingPlayedCreatesNoPlayer) {
  const auto before = control.generation->current();
  control.stop_reading();
  control.resume_reading();
  // Of the two commands only one moves the generation on: the stop does so even with nothing to
  // stop, the resume does not.
  EXPECT_EQ(control.generation->current(), before + 1);
  EXPECT_FALSE(control.player_slot->player.has_value());
  EXPECT_TRUE(control.playback_finished());
  EXPECT_EQ(output->openings(), 0u);
}

TEST_F(Reading, MistralWithoutVoiceListsTheVoicesOnceBeforeTheFirstEvent) {
  server->on("GET", "/v1/audio/voices",
            FakeReply::json(R"({"items":[{"id":"en-voice","languages":["en"]},{"id":"de-voice","languages":["de-DE"]}]})"));
  Progress progress;
  auto reading = start(mistral("Das ist ein deutscher Text und der wird jetzt vorgelesen, und zwar sofort.", ""),
                       &progress);
  ASSERT_TRUE(output->wait_appended(1, kLimit));
  output->finish_all();
  EXPECT_EQ(outcome_of(reading), ReadOutcome::Done);
  EXPECT_EQ(server->requests_to("GET", "/v1/audio/voices").size(), 1u);
  // The text is German, so the second voice is chosen over the first in the list; its "de-DE"
  // counts as German despite the region.
  EXPECT_EQ((*server->requests_to("POST", "/v1/audio/speech")[0].json)["voice_id"], "de-voice");

  server->on("GET", "/v1/audio/voices", FakeReply::json("{}", 401));
  Progress none;
  auto failing = start(mistral("Some text.", ""), &none);
  EXPECT_EQ(error_of(failing).provider.kind, ProviderError::Kind::InvalidKey);
  // The list of voices failed before any part was begun, so no progress was told.
  EXPECT_TRUE(none.seen().empty());
}

TEST_F(Reading, StoppedWhileItsOutputOpensAReadingAnswersStoppedWhateverTheOpeningGives) {
  struct Case {
    const char* what;
    bool newer_reading;  // else a stop
  };
  output->fail_opening("no output device");
  // Openings are counted over both turns: the first turn makes opening 1, the second makes opening
  // 2 and the newer reading's own opening 3.
  std::size_t begun = 0;
  for (const Case& c : {Case{"a stop", false}, Case{"a newer reading", true}}) {
    SCOPED_TRACE(c.what);
    output->hang_opening(true);
    auto reading = start(mistral("One part."));
    // Without this wait the stop could come before the opening has begun, and the case under test
    // would not arise.
    ASSERT_TRUE(output->wait_opening_begun(++begun, kLimit));
    std::optional<std::future<ReadResult>> newer;
    if (c.newer_reading) {
      const std::size_t requests = server->request_count();
      newer = start(mistral("Another part."));
      // The newer reading's request shows that it has taken over, so the older one's opening fails
      // only after it was superseded.
      ASSERT_TRUE(wait_requests(requests + 1));
    } else {
      control.stop_reading();
    }
    output->release_opening();  // the opening fails only now
    EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped);
    if (newer) {
      // The newer reading opens the output for itself and hears its failure.
      auto e = error_of(*newer);
      EXPECT_EQ(e.kind, SpeechError::Kind::NoOutputDevice);
      // Takes in the opening the newer reading made, so that a following turn would wait for the
      // right number.
      ++begun;
    }
  }
}

TEST_F(Reading, AnOpeningThatRunsOutOfTimeSaysHowLongItWaited) {
  output->hang_opening(true);
  control.open_timeout = 250ms;
  auto reading = start(mistral("One part."));
  auto e = error_of(reading);
  EXPECT_EQ(e.kind, SpeechError::Kind::NoOutputDevice);
  EXPECT_EQ(e.message(), "no output device could be opened: the sound server did not open the output within 250 ms");
  // The reading has given up but its opening still hangs; this lets it return before the fixture
  // is torn down.
  output->release_opening();
}

TEST(ReadingDurations, WholeSecondsOrMilliseconds) {
  // Seconds are used only when nothing is lost: 1500 ms is no whole number of seconds and stays in
  // milliseconds, while 0 divides evenly and becomes "0 s".
  const std::pair<std::chrono::milliseconds, const char*> cases[] = {
      {10s, "10 s"}, {1s, "1 s"}, {250ms, "250 ms"}, {1500ms, "1500 ms"}, {0ms, "0 s"}};
  for (const auto& [d, text] : cases) EXPECT_EQ(duration_text(d), text);
}

// An output whose queue breaks while the reading waits for the end.
class BrokenQueue final : public PlaybackQueue {
 public:
  void append(AudioClip) override {}
  void pause() override {}
  void play() override {}
  void clear() override {}
  // Never empty, so the reading cannot take the queue for finished and has to ask when_idle, which
  // throws.
  std::size_t pending() override { return 1; }
  void when_idle(std::function<void()>) override { throw std::runtime_error("the output broke"); }
};
// The opening itself succeeds, so the failure comes from the later step that waits for the end and
// is reported as Task, not as NoOutputDevice.
class BrokenOutput final : public AudioOutput {
 public:
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    struct Stream final : OutputStream {
      std::shared_ptr<PlaybackQueue> queue() override { return queue_; }
      std::shared_ptr<PlaybackQueue> queue_ = std::make_shared<BrokenQueue>();
    };
    std::unique_ptr<OutputStream> stream = std::make_unique<Stream>();
    return stream;
  }
};

TEST_F(Reading, AStepThatThrowsEndsTheReadingWithItsFailure) {
  // Put in place before the first reading starts, because the player is made from the output only
  // when it is first needed.
  control.output = std::make_shared<BrokenOutput>();
  control.playback_poll = 60s;  // only the step's end can answer in time
  auto reading = start(mistral("One part."));
  auto e = error_of(reading);
  EXPECT_EQ(e.kind, SpeechError::Kind::Task);
  EXPECT_EQ(e.message(), "a background task failed: the output broke");
}

TEST(ReadingLimits, PerService) {
  EXPECT_EQ(part_limits_for(TtsProvider::OpenAi).max_chars, 1500u);
  // A limit in bytes bites sooner outside ASCII: in UTF-8, 4800 bytes are full after 2400 two-byte
  // letters. A service without such a limit leaves max_bytes empty, as Gemini does below.
  EXPECT_EQ(part_limits_for(TtsProvider::Google).max_bytes, std::optional<std::size_t>(4800));
  EXPECT_FALSE(part_limits_for(TtsProvider::Gemini).max_bytes);
  EXPECT_EQ(part_limits_for(TtsProvider::ElevenLabs).max_chars, 2500u);
}

// A reading whose voice is known begins with a step that ends without ever
// waiting; the race that ran it is over, and its slot let go, while the
// spawned step is still winding down. Many readings, half of them stopped
// as they start, give that gap every chance to touch what was let go (the
// address sanitizer build reports it when it does).
TEST_F(Reading, StepsThatEndWithoutWaitingOutliveNothingTheirRaceLetGo) {
  constexpr int kReadings = 300;
  std::size_t heard = 0;
  for (int i = 0; i < kReadings; ++i) {
    // Read anew each time, as it cannot be worked out from i: a stopped reading may or may not
    // have queued its clip before the stop.
    heard = output->appended().size();
    auto reading = start(mistral("Hello there."));
    if (i % 2 == 1) {
      // Past its first step (a stop before the reading has begun is not
      // its stop), somewhere in its request or its playing.
      ASSERT_TRUE(wait_requests(static_cast<std::size_t>(i) + 1)) << "reading " << i;
      control.stop_reading();
      EXPECT_EQ(outcome_of(reading), ReadOutcome::Stopped) << "reading " << i;
      continue;
    }
    // Each reading has one part and so sends one request: reading 0 is complete at 1, reading 299
    // at 300.
    ASSERT_TRUE(wait_requests(static_cast<std::size_t>(i) + 1)) << "reading " << i;
    ASSERT_TRUE(output->wait_appended(heard + 1, kLimit)) << "reading " << i;
    output->finish_all();
    ASSERT_EQ(outcome_of(reading), ReadOutcome::Done) << "reading " << i;
  }
}

// A cancel made while the strand is still busy with something else, or as
// the work waits, stops it; one made after its end touches nothing; the
// work's own failure reaches the caller.
TEST(CancellableSpawn, CancelsBeforeAndDuringTheWorkAndIsHarmlessAfterIt) {
  Runtime runtime{2, 1};
  auto strand = asio::make_strand(runtime.workers());
  using Strand = decltype(strand);
  using Cancel = SpawnCancel<Strand::inner_executor_type>;

  // Starts the work on the strand, hands its cancel handle to before_wait, and returns the end as
  // text: "value 7" for a result, "aborted" for a cancelled wait, else the message of the
  // exception.
  const auto run = [&](auto work, auto before_wait) {
    // Shared with the completion handler: run() may return as soon as the future is ready, while
    // the handler is still inside set_value on another thread, and the promise must last until it
    // is out.
    auto outcome = std::make_shared<std::promise<std::string>>();
    auto future = outcome->get_future();
    auto cancel = spawn_cancellable(strand, std::move(work), [outcome](std::exception_ptr error, int value) {
      if (!error) return outcome->set_value("value " + std::to_string(value));
      try {
        std::rethrow_exception(error);
      } catch (const boost::system::system_error& e) {
        outcome->set_value(e.code() == asio::error::operation_aborted ? "aborted" : e.what());
      } catch (const std::exception& e) {
        outcome->set_value(e.what());
      }
    });
    before_wait(cancel);
    EXPECT_EQ(future.wait_for(kLimit), std::future_status::ready);
    return future.get();
  };
  const auto at_once = []() -> awaitable<int> { co_return 7; };
  // An hour is far beyond kLimit, so only a cancel can end this work within the test.
  const auto long_wait = []() -> awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
    co_await timer.async_wait(asio::use_awaitable);
    co_return 1;
  };
  const auto failing = []() -> awaitable<int> {
    throw std::runtime_error("the work broke");
    // Never reached, but it makes the lambda a coroutine. Without it the exception would be thrown
    // by the call failing() itself, in the test, instead of inside the spawned work.
    co_return 0;
  };

  // Cancelled before the strand has come to the work: a step posted ahead
  // of it holds the strand.
  std::promise<void> hold;
  asio::post(strand, [future = hold.get_future().share()] { future.wait(); });
  // The order matters: the cancel is made while the strand is still held, and only then is the
  // strand let go. The other way round, the work could start before the cancel.
  EXPECT_EQ(run(long_wait(), [&](const Cancel& c) {
              c.cancel();
              hold.set_value();
            }),
            "aborted");
  // With the strand free, the cancel may come just before the timer wait or during it; both must
  // end as aborted.
  EXPECT_EQ(run(long_wait(), [](const Cancel& c) { c.cancel(); }), "aborted");
  for (int i = 0; i < 200; ++i) {
    // The handle is copied out and used after run() has returned, when the work's result is
    // already in. Repeating it 200 times varies how far the spawned work has wound down by then.
    Cancel late;
    EXPECT_EQ(run(at_once(), [&](const Cancel& c) { late = c; }), "value 7");
    late.cancel();
  }
  EXPECT_EQ(run(failing(), [](const Cancel&) {}), "the work broke");
}

}  // namespace
}  // namespace talvio::test
