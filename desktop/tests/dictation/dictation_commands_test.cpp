// The recording, dictation and audio file commands through the dispatcher,
// with the scripted audio layer, the fake provider server, an in-memory key
// store, fake platform facilities and a temporary data folder.
#include <gtest/gtest.h>

#include "fixture.hpp"

namespace talvio::desktop {
namespace {

using namespace dictation_suite;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;

// The wind-up keeps every recording the program holds, each once: the one
// still running, one waiting for the consent question, one held after its
// keep failed, and one whose send is still on its way (that send, when its
// answer comes, settles nothing). With nothing held, nothing is kept.
TEST(WindUp, KeepsEveryRecordingTheProgramHolds) {
  Fixture f;
  EXPECT_EQ(f.wind_up(f.app->page()).kept, 0u);
  EXPECT_FALSE(announced_unsent(*f.events));

  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"too late"})").after(2s));
  const auto waiting = f.services->dictation->add_pending(wav_of(1.5), 1.5);
  const auto held_again = f.services->dictation->add_pending(wav_of(2.5), 2.5);
  const auto sending = f.services->dictation->add_pending(wav_of(2.0), 2.0);
  auto sent = send_as(f, f.app->page(), sending);
  wait_requests(f.server, 1);
  f.record(1.0);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();

  f.app->documents().replace();
  const auto report = f.wind_up(std::nullopt);
  EXPECT_TRUE(report.recording_stopped);
  EXPECT_EQ(report.kept, 4u);
  EXPECT_TRUE(report.failed.empty());
  EXPECT_EQ(f.audio->open_streams(), 0);
  EXPECT_TRUE(announced_unsent(*f.events));
  EXPECT_FALSE(f.services->dictation->has_pending(waiting));
  EXPECT_FALSE(f.services->dictation->has_pending(held_again));

  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  const Answer late = sent.get();
  EXPECT_EQ(late.kind, Answer::Kind::Error) << late.body;
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  std::vector<double> seconds;
  for (const auto& kept : f.ok("unsent_list")) seconds.push_back(kept["seconds"].get<double>());
  std::sort(seconds.begin(), seconds.end());
  EXPECT_EQ(seconds, (std::vector<double>{1.0, 1.5, 2.0, 2.5}));
}

// A send whose page ends while it runs (no wind-up has taken it yet): its
// text would reach nobody, so the recording is kept instead of counted as
// sent, and the page shown now is told.
TEST(WindUp, ASendOfAnEndedPageKeepsItsRecording) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"nobody reads this"})").after(500ms));
  const auto id = f.services->dictation->add_pending(wav_of(1.0), 1.0);
  auto sent = send_as(f, f.app->page(), id);
  wait_requests(f.server, 1);
  f.app->documents().replace();
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(json::parse(sent.get().body)["kind"], "held");
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
  EXPECT_EQ(f.ok("unsent_list").size(), 1u);
  EXPECT_TRUE(announced_unsent(*f.events));

  // Sent by the ended page after its end: nothing is sent, and the
  // recording stays held for that page's wind-up.
  const auto later = f.services->dictation->add_pending(wav_of(1.0), 1.0);
  auto refused = send_as(f, f.app->page() - 1, later);
  ASSERT_EQ(refused.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(refused.get().kind, Answer::Kind::Error);
  EXPECT_TRUE(f.services->dictation->has_pending(later));
  EXPECT_EQ(f.server.request_count(), 1u);
}

TEST(RecordingCommands, RecordStopAndTheLevelMeter) {
  Fixture f;
  f.record(1.0);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();
  Answer stopped = f.call("recording_stop");
  ASSERT_EQ(stopped.kind, Answer::Kind::Ok) << stopped.body;
  // 48,000 samples at 48 kHz: one second, written with its decimal point.
  EXPECT_EQ(stopped.body, R"({"id":1,"seconds":1.0})");

  auto held = f.services->dictation->held_recording(1);
  ASSERT_TRUE(held);
  auto clip = read_wav(*held->wav);
  ASSERT_TRUE(clip);
  EXPECT_EQ(clip->rate, 16000u);
  EXPECT_EQ(clip->samples.size(), 16000u);

  const auto emitted = f.events->emitted();
  ASSERT_FALSE(emitted.empty());
  for (const auto& e : emitted) {
    EXPECT_EQ(e.event, "recording://level");
    const json level = json::parse(e.payload);
    ASSERT_TRUE(level.is_number()) << e.payload;
    EXPECT_GE(level.get<double>(), 0.0);
    EXPECT_LE(level.get<double>(), 1.0);
  }
  // 1 s of fake time reports at most once per 50 ms.
  EXPECT_LE(emitted.size(), 20u);
}

TEST(RecordingCommands, TwoStartsAndTwoStops) {
  Fixture f;
  f.record(0.5);
  EXPECT_EQ(f.call("recording_start").body, "null");
  EXPECT_EQ(f.call("recording_start").body, "null");
  EXPECT_EQ(f.services->recording_generation.load(), 1u);
  EXPECT_EQ(f.audio->open_streams(), 1);
  f.audio->wait_delivered();
  EXPECT_EQ(f.ok("recording_stop")["id"], 1);
  const json second = f.error("recording_stop");
  EXPECT_EQ(second, json::parse(R"({"code":"notRecording","kind":"audio","message":"no recording is running"})"));
}

TEST(RecordingCommands, ImmediateStopGivesNothingToSend) {
  Fixture f(std::nullopt);  // consent never asked
  f.record(0.0);
  EXPECT_EQ(f.call("recording_start").body, "null");
  Answer stopped = f.call("recording_stop");
  EXPECT_EQ(stopped.body, R"({"id":1,"seconds":0.0})");
  const json sent = f.error("dictation_send", R"({"source":{"kind":"pending","id":1}})");
  EXPECT_EQ(sent["message"], "nothing was recorded");
  EXPECT_EQ(sent["code"], "empty");
  EXPECT_EQ(f.services->dictation->pending_count(), 0u);
}

// The page that ran the recording is gone: the recording is stopped and
// kept, so the next page lists it, and a start or stop still on its way
// from the dead page leaves nothing behind either.
TEST(RecordingCommands, TheEndOfThePageKeepsItsRecording) {
  Fixture f;
  f.record(0.5);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();
  f.end_page();
  EXPECT_EQ(f.audio->open_streams(), 0);
  EXPECT_EQ(f.error("recording_stop")["code"], "notRecording");
  EXPECT_EQ(f.services->dictation->pending_count(), 0u);
  const json kept = f.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["seconds"], 0.5);

  // A start the dead page sent, run after its end: nothing is recorded.
  const std::uint64_t dead = f.app->page() - 1;
  EXPECT_EQ(f.call_as(dead, commands::recording_start, "recording_start").body, "null");
  EXPECT_EQ(f.audio->open_streams(), 0);
  EXPECT_EQ(f.services->recording_generation.load(), 1u);

  // A stop the page sent just before it ended: its answer goes nowhere, so
  // the recording is kept too; a scrap too short to send is not (a reload
  // storm would fill the list with them).
  for (const double seconds : {0.6, 0.0}) {
    f.record(seconds);
    EXPECT_EQ(f.call("recording_start").body, "null");
    if (seconds > 0) f.audio->wait_delivered();
    const std::uint64_t shown = f.app->page();
    f.app->documents().replace();
    const Answer stopped = f.call_as(shown, commands::recording_stop, "recording_stop");
    EXPECT_EQ(stopped.kind, Answer::Kind::Ok) << stopped.body;
    EXPECT_EQ(json::parse(stopped.body)["seconds"], seconds);
    EXPECT_EQ(f.services->dictation->held_count(), 0u);
    EXPECT_EQ(f.ok("unsent_list").size(), 2u) << stopped.body;
  }

  // With nothing running, the end of a page changes nothing.
  f.end_page();
  EXPECT_EQ(f.ok("unsent_list").size(), 2u);
}

TEST(RecordingCommands, StartFailuresAndDevices) {
  Fixture f;
  EXPECT_EQ(f.ok("audio_devices"), json::array());
  const json none = f.error("recording_start");
  EXPECT_EQ(none["code"], "noDevice");
  EXPECT_EQ(f.services->recording_generation.load(), 0u);

  f.record(0.1);
  EXPECT_EQ(f.call("audio_devices").body, R"([{"id":"fake:mic","name":"Test Mic","isDefault":true}])");
}

// The device fails while closing: what it delivered is still the recording.
TEST(RecordingCommands, AFailingStopKeepsTheCapturedSound) {
  Fixture f;
  f.record(0.5, true);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();
  ::testing::internal::CaptureStderr();
  const json info = f.ok("recording_stop");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info["id"], 1);
  EXPECT_EQ(info["seconds"], 0.5);
  EXPECT_EQ(f.services->dictation->pending_seconds(1), 0.5);
}

// The microphone's stream is lost and cannot be opened again: the page is
// told to stop, as for a hidden window, and the stop keeps what was recorded.
TEST(RecordingCommands, ARecordingThatEndsByItselfAsksThePageToStop) {
  Fixture f;
  f.audio->set_reopen_limit(0ms);
  FakeDeviceSpec spec = microphone(0.5);
  AudioHostError gone{AudioHostError::Kind::HostNotAvailable, std::string("Connection terminated")};
  gone.stream_lost = true;
  spec.buffers.push_back(FakeBuffer::of(600ms, SampleFormat::F32, std::vector<float>(480, 0.05f)));
  spec.buffers.back().error_before = gone;
  spec.rebuild_error = AudioHostError{AudioHostError::Kind::DeviceNotAvailable, std::nullopt};
  f.audio->set_default(f.audio->add(spec));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(f.call("recording_start").body, "null");
  bool asked = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !asked && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(5ms)) {
    for (const auto& e : f.events->emitted()) asked = asked || (e.event == "dictation://stop" && e.payload == "null");
  }
  EXPECT_TRUE(asked) << "the page was not asked to stop";
  const json info = f.ok("recording_stop");
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(info["seconds"], 0.5);
  EXPECT_EQ(f.services->dictation->pending_seconds(1), 0.5);
}

TEST(DictationSend, ConsentAndResults) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"hello from the fake"})"));
  auto id = f.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  EXPECT_EQ(f.call("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}").body,
            R"({"kind":"transcribed","text":"hello from the fake"})");

  // Without a key the recording is kept and the error says where.
  f.keys->erase(KeyEntry::api_key(KeyGroup::Mistral));
  id = f.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  const json failed = f.error("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}");
  EXPECT_EQ(failed["code"], "missingKey");
  EXPECT_EQ(failed["group"], "mistral");
  EXPECT_EQ(failed["kind"], "dictation");
  ASSERT_TRUE(failed.contains("kept"));
  EXPECT_EQ(failed["kept"]["seconds"], 1.0);
  const json listed = f.ok("unsent_list");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], failed["kept"]);

  // Sent later with a key: transcribed, and gone from the list once the
  // page has written the draft that holds the text.
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  const std::string kept_id = failed["kept"]["id"].get<std::string>();
  const std::string source = R"({"kind":"unsent","id":")" + kept_id + R"("})";
  EXPECT_EQ(f.ok("dictation_send", R"({"source":)" + source + "}")["text"], "hello from the fake");
  EXPECT_EQ(f.ok("unsent_list").size(), 1u);
  EXPECT_EQ(f.error("dictation_send", R"({"source":)" + source + "}")["code"], "alreadySending")
      << "sent again while its text waits for the page";
  EXPECT_EQ(f.call("draft_save", R"({"draft":{"dictation":"hello from the fake","speech":""},"answered":[)" +
                                     source + "]}")
                .body,
            "null");
  EXPECT_EQ(f.ok("unsent_list"), json::array());
}

// The service fails and the recording cannot be kept either: it is held in
// memory as an end holds one, listed "held", the answer is the storage
// failure with the service's reason as its detail, and the listed id sends
// it later.
TEST(DictationSend, NotKeptEitherIsHeldAndListed) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
  f.keys->inject(MemoryKeyStore::Failure::RefuseWrites);  // no data key can be made
  f.server.on("POST", "/v1/audio/transcriptions",
              {FakeReply::json(R"({"error":{"message":"try later"}})", 500), FakeReply::json(R"({"text":"at last"})")});
  const auto id = f.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  const std::string args = R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}";
  ::testing::internal::CaptureStderr();
  const json failed = f.error("dictation_send", args);
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed["code"], "storage") << failed;
  EXPECT_EQ(failed["kind"], "dictation");
  EXPECT_NE(failed["detail"].get<std::string>().find("overloaded"), std::string::npos) << failed;
  EXPECT_EQ(failed["held"], true) << failed;
  EXPECT_FALSE(failed.contains("pending")) << failed;
  EXPECT_FALSE(failed.contains("kept"));
  EXPECT_NE(logged.find("talvio: could not keep recording " + std::to_string(id) + ": "), std::string::npos);
  const json listed = f.ok("unsent_list");
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["held"], true);
  const std::string again = R"({"source":{"kind":"unsent","id":")" + listed[0]["id"].get<std::string>() + "\"}}";
  EXPECT_EQ(f.ok("dictation_send", again)["text"], "at last");
}

// An HTTP client whose first requests throw out of the send (as a failed
// allocation while a body is built would), then hands the rest to the real
// client.
class ThrowingClient : public HttpClient {
 public:
  ThrowingClient(HttpClientPtr real, int throws) : real_(std::move(real)), throws_(throws) {}
  boost::asio::awaitable<Result<HttpResponse, HttpFailure>> perform(HttpRequest request) override {
    if (throws_ > 0) {
      --throws_;
      throw std::bad_alloc();
    }
    co_return co_await real_->perform(std::move(request));
  }

 private:
  HttpClientPtr real_;
  std::atomic<int> throws_;
};

// A step of the send throws: the recording is kept like after any failure,
// and when it cannot be kept it is held, listed, and sent by that listing.
TEST(DictationSend, AThrowingStepLosesNoRecording) {
  for (const bool keeping_fails : {false, true}) {
    SCOPED_TRACE(keeping_fails ? "keeping fails" : "keeping works");
    Fixture f;
    f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
    if (keeping_fails) f.keys->inject(MemoryKeyStore::Failure::RefuseWrites);  // no data key can be made
    f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"after all"})"));
    ProviderClient client = f.services->client;
    client.access.client = std::make_shared<ThrowingClient>(client.access.client, 1);
    f.services->dictation = std::make_shared<Dictation>(client, f.services->keys, f.services->unsent);
    auto& dictation = *f.services->dictation;

    const auto id = dictation.add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
    const std::string args = R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}";
    ::testing::internal::CaptureStderr();
    const json failed = f.error("dictation_send", args);
    ::testing::internal::GetCapturedStderr();
    if (!keeping_fails) {
      EXPECT_NE(failed["message"].get<std::string>().find("a background task failed"), std::string::npos) << failed;
    }
    if (keeping_fails) {
      EXPECT_EQ(failed["code"], "storage") << failed;
      EXPECT_NE(failed["detail"].get<std::string>().find("a background task failed"), std::string::npos) << failed;
      const auto listed = dictation.listed_held();
      ASSERT_EQ(listed.size(), 1u);
      EXPECT_EQ(dictation.held_listed_as(listed[0].id), id);
      EXPECT_EQ(f.ok("dictation_send", R"({"source":{"kind":"unsent","id":")" + listed[0].id + "\"}}")["text"],
                "after all");
    } else {
      ASSERT_TRUE(failed.contains("kept")) << failed;
      EXPECT_EQ(f.ok("unsent_list"), json::array({failed["kept"]}));
      EXPECT_FALSE(dictation.has_pending(id));
    }
  }
}

TEST(DictationSend, DeclinedAndNotAsked) {
  Fixture declined(false);
  auto id = declined.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  const json held = declined.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}");
  EXPECT_EQ(held["kind"], "held");
  EXPECT_EQ(held["recording"], declined.ok("unsent_list")[0]);
  EXPECT_EQ(declined.server.request_count(), 0u);

  Fixture asked(std::nullopt);
  id = asked.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  EXPECT_EQ(asked.call("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}").body,
            R"({"kind":"needsConsent"})");
  const json unknown = asked.error("dictation_send", R"({"source":{"kind":"pending","id":42}})");
  EXPECT_EQ(unknown, json::parse(R"({"code":"noRecording","kind":"dictation","message":"there is no recording 42"})"));
  EXPECT_EQ(asked.call("dictation_discard", R"({"id":42})").body, "null");
  EXPECT_EQ(asked.call("dictation_discard", R"({"id":)" + std::to_string(id) + "}").body, "null");
  EXPECT_EQ(asked.services->dictation->pending_count(), 0u);
}

TEST(DictationSend, SpeakerWordAndLocaleFollowTheInterfaceLanguage) {
  Fixture f;
  f.keys->put(KeyEntry::api_key(KeyGroup::Google), "g-key");
  f.server.on("POST", "/v1/audio/transcriptions",
              FakeReply::json(R"({"text":"x","segments":[{"text":"Hallo","start":0,"end":5,"speaker_id":"a"},)"
                              R"({"text":"Servus","start":5,"end":10,"speaker_id":"b"}]})"));
  f.server.on("POST", "/v1/speech:recognize",
              FakeReply::json(R"({"results":[{"alternatives":[{"transcript":"hola"}]}]})"));
  f.keys->put(KeyEntry::api_key(KeyGroup::Mistral), "m-key");
  f.services->set_ui_language(UiLanguage::De);
  DictationSettings speakers;
  speakers.speakers = true;
  f.use_settings(speakers);
  auto id = f.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  EXPECT_EQ(f.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}")["text"],
            "Person 1: Hallo\n\nPerson 2: Servus");

  f.services->set_ui_language(UiLanguage::Es);
  DictationSettings google;
  google.provider = SttProvider::Google;
  f.use_settings(google);
  id = f.services->dictation->add_pending(write_wav(std::vector<float>(16000, 0.0f), 16000), 1.0);
  EXPECT_EQ(f.ok("dictation_send", R"({"source":{"kind":"pending","id":)" + std::to_string(id) + "}}")["text"], "hola");
  auto sent = f.server.requests_to("POST", "/v1/speech:recognize");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ((*sent[0].json)["config"]["languageCode"], "es-ES");
}

TEST(DictationSend, ArgumentErrorsArePlainText) {
  Fixture f;
  struct Case {
    const char* args;
    const char* text;
  };
  const Case cases[] = {
      {"{}", "invalid args `source` for command `dictation_send`: command dictation_send missing required key source"},
      {R"({"source":{"kind":"later","id":1}})",
       "invalid args `source` for command `dictation_send`: unknown variant `later`, expected `pending` or `unsent`"},
      {R"({"source":{"kind":"pending","id":"1"}})",
       "invalid args `source` for command `dictation_send`: invalid type: string \"1\", expected u64"},
      {R"({"source":{"kind":"unsent"}})", "invalid args `source` for command `dictation_send`: missing field `id`"},
      {R"({"source":"pending"})",
       "invalid args `source` for command `dictation_send`: invalid type: string \"pending\", expected internally "
       "tagged enum SendSource"},
  };
  for (const auto& c : cases) {
    Answer a = f.call("dictation_send", c.args);
    EXPECT_EQ(a.kind, Answer::Kind::Plain) << c.args;
    EXPECT_EQ(a.body, c.text);
  }
}

// A file opened for a page that has ended is not read: nobody would send it.
TEST(FileCommands, AnEndedPageOpensNothing) {
  Fixture f;
  const fs::path wav = f.folder.path() / "talk.wav";
  write_file(wav, write_wav(std::vector<float>(24000, 0.1f), 16000));
  f.app->documents().replace();
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  f.runtime.spawn([&f, &wav, answered]() -> awaitable<void> {
    Json args = Json::object();
    args["path"] = wav.string();
    Args ended("file_open", args, f.app->page() - 1, f.app->next_arrival());
    answered->set_value(co_await commands::file_open(*f.app, std::move(ended)));
  });
  ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(future.get().body, "null");
  EXPECT_EQ(f.services->dictation->held_count(), 0u);
}

TEST(FileCommands, OpenAudioFiles) {
  Fixture f;
  const fs::path wav = f.folder.path() / "Talk.WAV";
  write_file(wav, write_wav(std::vector<float>(24000, 0.1f), 16000));
  const fs::path text_as_wav = f.folder.path() / "notes.wav";
  write_file(text_as_wav, "these are notes, not sound\n");
  const fs::path text = f.folder.path() / "talk.txt";
  write_file(text, "hello");

  const json opened = f.ok("file_open", json{{"path", wav.string()}}.dump());
  EXPECT_EQ(opened, json::parse(R"({"id":1,"seconds":1.5})"));
  EXPECT_EQ(f.services->dictation->pending_seconds(1), 1.5);

  const json unsupported = f.error("file_open", json{{"path", text_as_wav.string()}}.dump());
  EXPECT_EQ(unsupported["code"], "fileUnsupported");
  EXPECT_EQ(unsupported["kind"], "file");
  EXPECT_EQ(unsupported["message"].get<std::string>().rfind("this is not an audio format Talvio reads: ", 0), 0u);

  for (const fs::path& not_audio : {text, f.folder.path() / ".wav", f.folder.path() / "talk.mp3.txt"}) {
    const json refused = f.error("file_open", json{{"path", not_audio.string()}}.dump());
    EXPECT_EQ(refused, json::parse(R"({"code":"notAudio","kind":"file","message":"only audio files can be opened"})"));
  }
  const json missing = f.error("file_open", json{{"path", (f.folder.path() / "gone.mp3").string()}}.dump());
  EXPECT_EQ(missing["code"], "fileUnreadable");

  // Files and recordings share one numbering.
  f.record(0.2);
  EXPECT_EQ(f.call("recording_start").body, "null");
  f.audio->wait_delivered();
  EXPECT_EQ(f.ok("recording_stop")["id"], 2);
}

// Compressed files made with ffmpeg: what the page is told and what is held
// agree, and the held sound is the 16 kHz WAV of every pending recording.
TEST(FileCommands, OpenCompressedFixtures) {
  Fixture f;
  struct Case {
    const char* name;
    const char* args;
  };
  const Case cases[] = {
      {"Talk.MP3", "-ac 1 -c:a libmp3lame"},
      {"talk.opus", "-ac 2 -c:a libopus"},
      {"talk.webm", "-ac 2 -c:a libopus"},
  };
  std::uint64_t expected_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = f.folder.path() / c.name;
    const std::string command = "ffmpeg -nostdin -y -loglevel error -f lavfi -i \"sine=frequency=440:sample_rate=44100:"
                                "duration=2\" " + std::string(c.args) + " '" + file.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const json info = f.ok("file_open", json{{"path", file.string()}}.dump());
    ASSERT_EQ(info["id"], expected_id);
    const double seconds = info["seconds"].get<double>();
    EXPECT_GE(seconds, 1.99);
    EXPECT_LE(seconds, 2.1);
    auto held = f.services->dictation->held_recording(expected_id);
    ASSERT_TRUE(held);
    EXPECT_EQ(held->seconds, seconds);
    auto clip = read_wav(*held->wav);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->rate, 16000u);
    EXPECT_NEAR(static_cast<double>(clip->samples.size()), seconds * 16000, 1.0);
    ++expected_id;
  }
}

// The limit is four hours at any rate: a file is held at 16 kHz only, so a
// high rate costs no more memory. A few KB of FLAC that say they are longer
// (1.4 billion samples at 384 kHz) are refused before anything is decoded
// and nothing is held; one that says it is an hour at 384 kHz opens.
TEST(FileCommands, OpenRefusesFilesLongerThanFourHoursAtAnyRate) {
  Fixture f;
  struct Case {
    std::uint32_t rate;
    std::uint64_t claimed;
    bool opens;
  };
  const Case cases[] = {
      {384000, (4 * 3600ull + 1) * 384000, false},
      {8000, (4 * 3600ull + 1) * 8000, false},
      {384000, 3600ull * 384000, true},
  };
  std::uint64_t next_id = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.claimed) + " samples claimed");
    auto flac = testing::silent_flac(c.rate, 2, true, f.folder.path() / "made.flac");
    ASSERT_TRUE(flac);
    ASSERT_TRUE(testing::relabel_flac_length(*flac, c.claimed));
    const fs::path file = f.folder.path() / "claimed.flac";
    write_file(file, *flac);
    if (c.opens) {
      const json info = f.ok("file_open", json{{"path", file.string()}}.dump());
      EXPECT_EQ(info, json({{"id", next_id}, {"seconds", 2.0}}));
      auto held = f.services->dictation->held_recording(next_id++);
      ASSERT_TRUE(held);
      auto clip = read_wav(*held->wav);
      ASSERT_TRUE(clip);
      EXPECT_EQ(clip->rate, 16000u);
      EXPECT_EQ(clip->samples.size(), 32000u);
      continue;
    }
    json refused;
    const auto peak = testing::peak_growth_during(
        [&] { refused = f.error("file_open", json{{"path", file.string()}}.dump()); });
    EXPECT_EQ(refused["code"], "fileUnsupported");
    EXPECT_EQ(refused["message"], "this is not an audio format Talvio reads: sound longer than 4 hours is not supported");
    EXPECT_EQ(f.services->dictation->pending_count(), 0u);
    if (peak) {
      EXPECT_LT(*peak, 64u << 20);
    }
  }
}

TEST(FileCommands, PickShowsTheAudioFilterAndMayBeCancelled) {
  Fixture f;
  EXPECT_EQ(f.call("file_pick", R"({"title":"Open audio"})").body, "null");
  ASSERT_EQ(f.dialog->asked().size(), 1u);
  EXPECT_EQ(f.dialog->asked()[0].title, "Open audio");
  EXPECT_EQ(f.dialog->asked()[0].filter.name, "Audio");
  EXPECT_EQ(f.dialog->asked()[0].filter.extensions,
            (std::vector<std::string>{"wav", "wave", "aif", "aiff", "flac", "mp3", "m4a", "mp4", "aac", "ogg", "oga",
                                      "opus", "webm"}));
  EXPECT_EQ(f.services->dictation->pending_count(), 0u);

  const fs::path wav = f.folder.path() / "picked.wav";
  write_file(wav, write_wav(std::vector<float>(8000, 0.1f), 16000));
  f.dialog->answers.push_back(std::optional<std::string>(wav.string()));
  f.dialog->answers.push_back(std::optional<std::string>("relative/x.wav"));
  EXPECT_EQ(f.call("file_pick", R"({"title":"Open audio"})").body, R"({"id":1,"seconds":0.5})");
  const json not_a_path = f.error("file_pick", R"({"title":"Open audio"})");
  EXPECT_EQ(not_a_path, json::parse(R"({"kind":"app","message":"a background task failed: URL is not a valid path"})"));
}


// Two programs in one process keep their recordings apart: each records
// from its own audio layer, and the end of one stops and keeps only what its
// own pages recorded, even a recording a page's end of the other took out of
// its slot under the same page number.
TEST(WindUp, EachProgramStopsAndKeepsOnlyItsOwnRecordings) {
  Fixture mine;
  Fixture other;
  const std::uint64_t page = mine.app->page();
  ASSERT_EQ(other.app->page(), page);
  mine.record(1.0);
  ASSERT_EQ(mine.call_as(page, commands::recording_start, "recording_start").body, "null");
  mine.audio->wait_delivered();
  EXPECT_EQ(other.audio->open_streams(), 0);
  mine.app->documents().replace();
  ASSERT_TRUE(commands::take_recording_of_page(*mine.app, page));
  EXPECT_FALSE(commands::take_recording_of_page(*other.app, page));

  const auto others_end = other.wind_up(std::nullopt);
  EXPECT_FALSE(others_end.recording_stopped);
  EXPECT_EQ(others_end.kept, 0u);
  EXPECT_EQ(mine.audio->open_streams(), 1) << "the other program's end stopped this one's recording";
  EXPECT_EQ(other.ok("unsent_list").size(), 0u);

  const auto own_end = mine.wind_up(std::nullopt);
  EXPECT_TRUE(own_end.recording_stopped);
  EXPECT_EQ(own_end.kept, 1u);
  EXPECT_EQ(mine.audio->open_streams(), 0);
  const json kept = mine.ok("unsent_list");
  ASSERT_EQ(kept.size(), 1u) << kept.dump();
  EXPECT_EQ(kept[0]["seconds"], 1.0);
}
}  // namespace
}  // namespace talvio::desktop
