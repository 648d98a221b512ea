// The read-aloud commands through the dispatcher, with the fake provider
// server, the fake output, an in-memory key store and fake facilities.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "audio/fake_playback.hpp"
#include "commands/speech.hpp"
#include "commands/wind_up.hpp"
#include "wiring/dispatcher.hpp"
#include "platform/fake/events.hpp"
#include "platform/fake/file_dialog.hpp"
#include "providers/memory_key_store.hpp"
#include "reader.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "support/call_command.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/temp_folder.hpp"
#include "testing/wav_fixture.hpp"
#include "text/base64.hpp"

namespace talvio::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;
using talvio::desktop::test_support::call_command;
using talvio::desktop::test_support::error_object;
using talvio::desktop::test_support::ok_text;

// The sample function gives 0, 97, 194 and so on, so the audio is the same on every run and is not
// silence.
std::string wav(std::uint32_t samples) {
  return testing::pcm16_wav(testing::pcm16_samples(samples, [](std::uint32_t i) { return i * 97; }), 24000);
}

// Members are destroyed in reverse order, and the order here relies on it: services, state and app
// go first, then the server and the runtime they use, and the temporary folder with the settings
// and data last.
struct Fixture {
  talvio::testing::TempFolder folder;
  Runtime runtime{2, 2};
  testing::FakeProviderServer server;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<FakeAudioOutput> output = std::make_shared<FakeAudioOutput>();
  std::shared_ptr<platform::fake::FakeEventSink> events = std::make_shared<platform::fake::FakeEventSink>();
  std::shared_ptr<platform::fake::FakeFileDialog> dialog = std::make_shared<platform::fake::FakeFileDialog>();
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Services> services;

  // Consent has three states: true lets a reading start, false is a refusal, and nullopt means the
  // question is still open. The default of true keeps it out of the way of tests about other
  // things.
  explicit Fixture(std::optional<bool> consent = true) {
    platform::Facilities facilities;
    facilities.events = events;
    facilities.file_dialog = dialog;
    app = std::make_unique<AppHandle>(runtime, facilities);
    Settings settings;
    settings.data_processing_consent = consent;
    settings.speech.provider = TtsProvider::Mistral;
    settings.speech.voices["mistral"] = "v1";
    state = std::make_shared<AppState>(folder.path() / "settings.json", std::nullopt, settings);
    services = std::move(Services::create(folder.path() / "data", keys, server.urls())).value();
    // The fake output and the short poll interval are put in before the app is given the services,
    // so no command can run with the real ones. At 2 ms, the end of playback is noticed quickly.
    services->speech->output = output;
    services->speech->playback_poll = 2ms;
    app->manage(state);
    app->manage(services);
    (void)store_api_key(*keys, KeyGroup::Mistral, "mk");
    // This is the default reply, a WAV in base64 inside JSON. A test that calls on() again for the
    // same method and path replaces it.
    server.on("POST", "/v1/audio/speech",
              FakeReply::json(std::string(R"({"audio_data":")") + text::base64_encode(wav(2400)) + "\"}"));
  }

  // Starts a command without waiting for it, which speech_read needs because it answers only when
  // the reading is over. The promise is shared because a promise cannot be copied, and the
  // callback holding it may outlive this call.
  std::future<Answer> start(std::string_view name, std::string args) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    // EXPECT and not ASSERT, since ASSERT returns from the function without a value and this one
    // has to return a future.
    EXPECT_TRUE(dispatch_command(*app, name, args, [answered](Answer a) { answered->set_value(std::move(a)); }));
    return future;
  }
};

TEST(SpeechCommands, ReadStopPauseResume) {
  Fixture f;
  auto reading = f.start("speech_read", R"({"text":"Hello there."})");
  // Waiting until audio has reached the output makes sure that there is something to pause; a
  // pause sent right after the start could come before any playback.
  ASSERT_TRUE(f.output->wait_appended(1, 10s));
  EXPECT_EQ(ok_text(*f.app, "speech_pause"), "null");
  EXPECT_TRUE(f.output->paused());
  // The reading must stay unanswered while paused, so running into the timeout is the expected
  // result here.
  EXPECT_EQ(reading.wait_for(20ms), std::future_status::timeout);
  EXPECT_EQ(ok_text(*f.app, "speech_resume"), "null");
  f.output->finish_all();
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().body, R"({"kind":"done"})");
  auto emitted = f.events->emitted();
  // A short text is read as a single part, so there is one progress event, for part 1 of 1.
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].event, "speech://progress");
  EXPECT_EQ(emitted[0].payload, R"({"part":1,"parts":1})");

  auto again = f.start("speech_read", R"({"text":"Hello there."})");
  // The count of appended audio runs on from the first reading in this fixture, so the second
  // reading is waited for with 2.
  ASSERT_TRUE(f.output->wait_appended(2, 10s));
  // Two answers come out of a stop: null for the stop command itself, and "stopped" for the
  // reading that it ended.
  EXPECT_EQ(ok_text(*f.app, "speech_stop"), "null");
  ASSERT_EQ(again.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(again.get().body, R"({"kind":"stopped"})");
}

// The page that started the reading is gone: nobody could stop it.
TEST(SpeechCommands, TheEndOfThePageStopsItsReading) {
  Fixture f;
  auto reading = f.start("speech_read", R"({"text":"Hello there."})");
  ASSERT_TRUE(f.output->wait_appended(1, 10s));
  std::promise<void> finished;
  // Replacing the document makes a new page current, and page_ended then winds up what the earlier
  // page had started. It reports its end through the callback, so the test waits for that before
  // it looks at the reading.
  commands::page_ended(*f.app, f.app->documents().replace(), false, [&finished] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().body, R"({"kind":"stopped"})");

  // A reading the ended page asked for after its end starts nothing, and
  // stops nothing of the page shown now.
  auto shown = f.start("speech_read", R"({"text":"Hello there."})");
  ASSERT_TRUE(f.output->wait_appended(2, 10s));
  auto late = std::make_shared<std::promise<Answer>>();
  auto late_answer = late->get_future();
  // The command is called directly on the runtime, because start() goes through the dispatcher and
  // cannot pass the number of an earlier page. The arguments carry page() - 1, the page that has
  // just ended.
  f.runtime.spawn([&f, late]() -> awaitable<void> {
    Json args = Json::object();
    args["text"] = "From the page that ended.";
    Args ended("speech_read", args, f.app->page() - 1, f.app->next_arrival());
    late->set_value(co_await commands::speech_read(*f.app, std::move(ended)));
  });
  ASSERT_EQ(late_answer.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(late_answer.get().body, R"({"kind":"stopped"})");
  // A wait of zero seconds is just a look: timeout means that the reading is still going. It comes
  // after the late answer has arrived, when any harm from the late command would be done.
  EXPECT_EQ(shown.wait_for(0s), std::future_status::timeout) << "the shown page's reading was stopped";
  EXPECT_EQ(ok_text(*f.app, "speech_stop"), "null");
  ASSERT_EQ(shown.wait_for(10s), std::future_status::ready);
}

TEST(SpeechCommands, StopHangsUpOnAServiceThatHoldsItsAnswer) {
  Fixture f;
  // The reply is held for 30 s while the waits below end after 10 s, so an answer within that time
  // must come from the stop and not from the server.
  f.server.on("POST", "/v1/audio/speech", FakeReply::json("{}").after(30s));
  auto reading = f.start("speech_read", R"({"text":"Hello there."})");
  // Polls for up to 2000 times 5 ms, which is 10 s, until the request has reached the server. A
  // stop sent earlier might find no connection to hang up.
  for (int i = 0; i < 2000 && f.server.request_count() == 0; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_EQ(f.server.request_count(), 1u);
  EXPECT_EQ(ok_text(*f.app, "speech_stop"), "null");
  EXPECT_TRUE(f.server.wait_hangups(1, 10s)) << "the request went on after the stop";
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().body, R"({"kind":"stopped"})");
}

TEST(SpeechCommands, ReadErrorsAndConsent) {
  {
    Fixture f(std::nullopt);
    // A missing consent is a normal answer that lets the page ask the question, not an error. The
    // blank text below gives emptyText with the same open consent, so the text is checked before
    // the consent is.
    EXPECT_EQ(ok_text(*f.app, "speech_read", R"({"text":"x"})"), R"({"kind":"needsConsent"})");
    auto empty = error_object(*f.app, "speech_read", R"({"text":"  \n"})");
    EXPECT_EQ(empty["kind"], "speech");
    EXPECT_EQ(empty["code"], "emptyText");
  }
  {
    Fixture f(false);
    EXPECT_EQ(error_object(*f.app, "speech_read", R"({"text":"x"})")["code"], "consentDeclined");
  }
  {
    Fixture f;
    // The reason given by the output appears twice in the error: alone as the detail, and at the
    // end of the full message.
    f.output->fail_opening("no output device");
    auto e = error_object(*f.app, "speech_read", R"({"text":"x"})");
    EXPECT_EQ(e["code"], "playback");
    EXPECT_EQ(e["detail"], "no output device");
    EXPECT_EQ(e["message"], "no output device could be opened: no output device");
  }
  {
    Fixture f;
    // Changes a copy of the current settings, so the consent stays given and the reading gets as
    // far as the key. The fixture stores a key for Mistral alone, and Gemini's key belongs to the
    // group named "google".
    Settings s = settings_snapshot(*f.state);
    s.speech.provider = TtsProvider::Gemini;
    (void)replace_settings(*f.state, s);
    auto e = error_object(*f.app, "speech_read", R"({"text":"x"})");
    EXPECT_EQ(e["code"], "missingKey");
    EXPECT_EQ(e["group"], "google");
  }
  Fixture f;
  EXPECT_NE(call_command(*f.app, "speech_read", "{}").kind, Answer::Kind::Ok);
}

TEST(SpeechCommands, StopWithNothingPlayedAnswersNull) {
  Fixture f;
  EXPECT_EQ(ok_text(*f.app, "speech_stop"), "null");
  EXPECT_EQ(ok_text(*f.app, "speech_resume"), "null");
  // After one stop and one resume the generation stands at 1, even though nothing was playing.
  // Neither command may open the output device.
  EXPECT_EQ(f.services->speech->generation->current(), 1u);
  EXPECT_EQ(f.output->openings(), 0u);
}

TEST(SpeechCommands, TtsVoices) {
  Fixture f;
  auto missing = error_object(*f.app, "tts_voices", R"({"provider":"openai"})");
  EXPECT_EQ(missing["kind"], "dictation");
  EXPECT_EQ(missing["code"], "missingKey");
  EXPECT_EQ(missing["group"], "openai");
  (void)store_api_key(*f.keys, KeyGroup::OpenAi, "ok");
  // No reply for a list of voices has been set on the server yet, so these ten do not come from
  // one. The key is needed all the same, as the missingKey error above shows.
  auto openai = json::parse(ok_text(*f.app, "tts_voices", R"({"provider":"openai"})"));
  EXPECT_EQ(openai.size(), 10u);
  EXPECT_EQ(openai[0].dump(), R"({"id":"alloy","name":"alloy"})");

  f.server.on("GET", "/v1/audio/voices", FakeReply::json(R"({"items":[{"id":"m1","name":"","type":"custom"}]})"));
  // A name in the wrong letter case, a number and null all lead to the Mistral voices instead of
  // an argument error. The voice has an empty name in the reply, and its id "m1" is used in its
  // place.
  for (const char* provider : {R"("Mistral")", "3", "null"}) {
    EXPECT_EQ(ok_text(*f.app, "tts_voices", std::string(R"({"provider":)") + provider + "}"),
              R"([{"id":"m1","name":"m1"}])")
        << provider;
  }
  f.server.on("GET", "/v1/audio/voices", FakeReply::json("{}", 401));
  auto refused = error_object(*f.app, "tts_voices", R"({"provider":"mistral"})");
  EXPECT_EQ(refused["kind"], "dictation");
  EXPECT_EQ(refused["code"], "invalidKey");
  // Leaving the provider out altogether is an argument error in plain text, unlike the null above,
  // which is accepted.
  EXPECT_EQ(call_command(*f.app, "tts_voices", "{}").kind, Answer::Kind::Plain);
}

TEST(SpeechCommands, TextPick) {
  Fixture f;
  const auto path = f.folder.path() / "notes.md";
  // The stream is a temporary, so the file is flushed and closed by the end of this statement,
  // before the command reads it.
  std::ofstream(path) << "# Title\n\nSome *text*.";
  // The dialog gives these answers in turn, one per call below: a Markdown file, a cancelled
  // dialog, a relative path, and a PDF path.
  f.dialog->answers = {std::optional<std::string>(path.string()), std::optional<std::string>(),
                       std::optional<std::string>("relative.txt"),
                       std::optional<std::string>((f.folder.path() / "x.pdf").string())};
  EXPECT_EQ(ok_text(*f.app, "text_pick", R"({"title":"Pick"})"), R"("Title\n\nSome text.")");
  EXPECT_EQ(ok_text(*f.app, "text_pick", R"({"title":"Pick"})"), "null");
  auto bad_path = error_object(*f.app, "text_pick", R"({"title":"Pick"})");
  EXPECT_EQ(bad_path["message"], "a background task failed: URL is not a valid path");
  // The PDF was not created in the folder, yet the error is about its type and not about a missing
  // file.
  auto not_text = error_object(*f.app, "text_pick", R"({"title":"Pick"})");
  EXPECT_EQ(not_text["kind"], "file");
  EXPECT_EQ(not_text["code"], "notTextFile");
  auto asked = f.dialog->asked();
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked[0].title, "Pick");
  EXPECT_EQ(asked[0].filter.name, "Text");
  EXPECT_EQ(asked[0].filter.extensions, (std::vector<std::string>{"txt", "md", "markdown", "html", "htm"}));

  const auto empty = f.folder.path() / "empty.html";
  // Nothing readable is left once the script is dropped. The answer is then an empty string, which
  // the page can tell from the null of a cancelled dialog.
  std::ofstream(empty) << "<script>x</script>";
  f.dialog->answers = {std::optional<std::string>(empty.string())};
  EXPECT_EQ(ok_text(*f.app, "text_pick", R"({"title":"Pick"})"), R"("")");
}

TEST(SpeechCommands, TheTextFilterMatchesItsExtensionsInAnyCase) {
  const platform::FileFilter filter{"Text", {"txt", "md", "markdown", "html", "htm"}};
  // Each letter turns into a pair of both cases, so "md" becomes "*.[mM][dD]", and a
  // case-sensitive match accepts md, MD, Md and mD.
  const auto patterns = platform::filter_patterns(filter);
  EXPECT_EQ(patterns, (std::vector<std::string>{"*.[tT][xX][tT]", "*.[mM][dD]", "*.[mM][aA][rR][kK][dD][oO][wW][nN]",
                                                "*.[hH][tT][mM][lL]", "*.[hH][tT][mM]"}));
  // Matched as a case-sensitive glob, the way the dialogs' file filters
  // match: every spelling of an accepted extension shows, nothing else.
  auto shown = [&](const char* name) {
    for (const auto& p : patterns) {
      // fnmatch returns 0 for a match. With no flags set, the star also covers dots, which is why
      // Read.Me.Md is accepted.
      if (::fnmatch(p.c_str(), name, 0) == 0) return true;
    }
    return false;
  };
  for (const char* name : {"notes.txt", "NOTES.TXT", "Read.Me.Md", "page.HTML", "page.hTm", "x.MARKDOWN"}) {
    EXPECT_TRUE(shown(name)) << name;
  }
  // The dot and the end of the name are both fixed: "txt" has no dot, "page.xhtml" has an x
  // between the dot and "html", and "notes.txt.bak" goes on after the extension.
  for (const char* name : {"notes.txt.bak", "notes.text", "song.mp3", "txt", "page.xhtml"}) {
    EXPECT_FALSE(shown(name)) << name;
  }
}


// Two programs in one process: the end of a page of one stops that page's
// reading even when a page of the other started a reading since, and the
// other's reading goes on.
TEST(SpeechCommands, EachProgramKnowsWhichPageStartedItsReading) {
  Fixture mine;
  Fixture other;
  auto reading = mine.start("speech_read", R"({"text":"Hello there."})");
  ASSERT_TRUE(mine.output->wait_appended(1, 10s));
  // Moves the other program on by one page before it reads, so the two readings start from
  // different pages. A single record shared by both programs would now hold the other's page and
  // miss the end of mine.
  other.app->documents().replace();
  auto others = other.start("speech_read", R"({"text":"Hello there."})");
  ASSERT_TRUE(other.output->wait_appended(1, 10s));

  std::promise<void> finished;
  commands::page_ended(*mine.app, mine.app->documents().replace(), false, [&finished] { finished.set_value(); });
  ASSERT_EQ(finished.get_future().wait_for(10s), std::future_status::ready);
  ASSERT_EQ(reading.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(reading.get().body, R"({"kind":"stopped"})");
  EXPECT_EQ(others.wait_for(0s), std::future_status::timeout) << "the other program's reading was stopped";
  // The other reading is ended and waited for here, so it is not still running when the fixtures
  // are destroyed.
  EXPECT_EQ(ok_text(*other.app, "speech_stop"), "null");
  ASSERT_EQ(others.wait_for(10s), std::future_status::ready);
}
}  // namespace
}  // namespace talvio::desktop
