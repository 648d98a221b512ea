// Live transcription around the recording commands: the scripted audio
// layer records, a scripted realtime service on the fake server answers,
// and the tests watch the live slot, the partial-text events and
// "liveText" in recording_stop's answer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "audio/fake_audio_host.hpp"
#include "commands/dictation.hpp"
#include "commands/live.hpp"
#include "dictation/dictation.hpp"
#include "dictation/live.hpp"
#include "platform/fake/events.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "support/call_command.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/temp_folder.hpp"
#include "text/base64.hpp"

namespace talvio::desktop {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeProviderServer;
using testing::FakeReply;
using testing::FakeWebSocket;

const std::string kRoute = "/v1/audio/transcriptions/realtime";

// A 48 kHz microphone whose whole recording (`seconds` of the constant
// `value`) is there as soon as the capture runs.
FakeDeviceSpec microphone(double seconds, float value) {
  FakeDeviceSpec spec;
  spec.id = "fake:mic";
  spec.name = "Test Mic";
  spec.config = InputConfig{1, 48000, SampleFormat::F32};
  const int blocks = static_cast<int>(seconds * 100);
  for (int i = 0; i < blocks; ++i) {
    spec.buffers.push_back(
        FakeBuffer::of(std::chrono::milliseconds(10 * (i + 1)), SampleFormat::F32, std::vector<float>(480, value)));
  }
  return spec;
}

// The realtime service: every connection is negotiated (after `delay`),
// each append is answered with a delta, and the end with the final text
// (or nothing when `final_text` is none). What each connection received is
// kept.
struct RealtimeService {
  struct Connection {
    std::vector<std::string> types;
    std::vector<std::int16_t> samples;
    bool ended = false;
    bool saw_close = false;
  };
  std::chrono::milliseconds delay{0};
  // While set, the negotiation waits (after `delay`) before it confirms.
  std::atomic<bool> held{false};
  std::optional<std::string> final_text = "live words";
  // When set, every delta is this many letters instead of a word.
  std::size_t delta_bytes = 0;
  int deltas_per_append = 1;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::vector<Connection> connections;

  void install(FakeProviderServer& server) {
    server.on_websocket(kRoute, [this](FakeWebSocket& peer) { serve(peer); });
  }

  void serve(FakeWebSocket& peer) {
    std::size_t index = 0;
    {
      std::lock_guard lock(mutex);
      index = connections.size();
      connections.emplace_back();
    }
    changed.notify_all();
    peer.send_json({{"type", "session.created"}});
    peer.receive_json();
    peer.pause(delay);
    while (held && !peer.wait_ended(5ms)) {
    }
    peer.send_json({{"type", "session.updated"}});
    int appends = 0;
    while (auto frame = peer.receive(30s)) {
      if (frame->kind != testing::FakeFrame::Kind::Text) break;
      auto m = json::parse(frame->data);
      const std::string type = m.value("type", "");
      {
        std::lock_guard lock(mutex);
        auto& c = connections[index];
        c.types.push_back(type);
        if (type == "input_audio.append") {
          auto bytes = text::base64_decode_to_string(m["audio"].get<std::string>()).value();
          for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
            c.samples.push_back(static_cast<std::int16_t>(static_cast<unsigned char>(bytes[i]) |
                                                          (static_cast<unsigned char>(bytes[i + 1]) << 8)));
          }
        }
      }
      changed.notify_all();
      if (type == "input_audio.append") {
        ++appends;
        const std::string text = delta_bytes ? std::string(delta_bytes, 'w') : "w" + std::to_string(appends) + " ";
        for (int i = 0; i < deltas_per_append; ++i) peer.send_json({{"type", "transcription.text.delta"}, {"text", text}});
      } else if (type == "input_audio.end") {
        if (final_text) peer.send_json({{"type", "transcription.done"}, {"text", *final_text}});
        // Without a final text the service keeps the connection busy.
        while (!final_text && !peer.wait_ended(100ms)) peer.send_ping();
      }
    }
    peer.wait_ended(30s);
    std::lock_guard lock(mutex);
    connections[index].ended = true;
    for (const auto& f : peer.frames()) {
      connections[index].saw_close = connections[index].saw_close || f.kind == testing::FakeFrame::Kind::Close;
    }
    changed.notify_all();
  }

  // Waits until `done` holds for the connections.
  bool wait(const std::function<bool(const std::vector<Connection>&)>& done, std::chrono::milliseconds limit = 30s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return done(connections); });
  }
  std::vector<Connection> snapshot() const {
    std::lock_guard lock(mutex);
    return connections;
  }
};

bool has_append(const RealtimeService::Connection& c) {
  return std::find(c.types.begin(), c.types.end(), "input_audio.append") != c.types.end();
}

struct Fixture {
  talvio::testing::TempFolder folder;
  // Before the server, so that it outlives it: the server's end joins the
  // connection threads, whose scripts still write to the service (a script
  // may be finishing after the test is done with the connection).
  RealtimeService service;
  FakeProviderServer server;
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeEventSink> events = std::make_shared<platform::fake::FakeEventSink>();
  Runtime runtime{2, 2};
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Services> services;

  Fixture() {
    platform::Facilities facilities;
    facilities.events = events;
    app = std::make_unique<AppHandle>(runtime, facilities);
    Settings settings;
    settings.data_processing_consent = true;
    settings.live_transcript = true;
    settings.dictation.provider = SttProvider::Mistral;
    state = std::make_shared<AppState>(folder.path() / "settings.json", std::nullopt, settings);
    services = Services::create(folder.path() / "data", keys, server.urls()).value();
    services->use_audio_host(audio);
    // Long: the tests about the finish's limit shorten it, with a service
    // that never answers.
    LiveWaits waits;
    waits.finish = 30s;
    services->set_live_waits(waits);
    app->manage(state);
    app->manage(services);
    keys->put(KeyEntry::api_key(KeyGroup::Mistral), "sk-mistral");
    service.install(server);
  }

  Answer call(std::string_view name, std::string_view args = "{}") {
    return test_support::call_command(*app, name, args);
  }
  json stop() {
    Answer a = call("recording_stop");
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << a.body;
    return a.kind == Answer::Kind::Ok ? json::parse(a.body) : json();
  }
  void record(double seconds, float value = 0.25f) { audio->set_default(audio->add(microphone(seconds, value))); }
  void change(const std::function<void(Settings&)>& edit) {
    auto changed = state->change([&](const Settings& s) {
      Settings next = s;
      edit(next);
      return next;
    });
    ASSERT_TRUE(changed.ok());
  }
  bool live_slot_empty() {
    std::lock_guard lock(services->live.mutex);
    return services->live.value == nullptr;
  }
  std::vector<std::string> partials() const {
    std::vector<std::string> out;
    for (const auto& e : events->emitted()) {
      if (e.event == "live://partial") out.push_back(json::parse(e.payload).get<std::string>());
    }
    return out;
  }
};

TEST(LiveTranscription, StreamsPartialTextsAndAnswersTheLiveText) {
  Fixture f;
  f.record(1.0);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && has_append(cs[0]); }));
  json answer = f.stop();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_EQ(answer["liveText"], "live words");
  auto partials = f.partials();
  ASSERT_FALSE(partials.empty());
  EXPECT_EQ(partials[0], "w1 ");
  for (std::size_t i = 1; i < partials.size(); ++i) EXPECT_TRUE(partials[i].starts_with(partials[i - 1]));

  auto c = f.service.snapshot().at(0);
  EXPECT_EQ(c.types.back(), "input_audio.end");
  // One second at 48 kHz reaches the service as (about) 16,000 samples of
  // 0.25 * 32767, cut toward zero.
  EXPECT_NEAR(static_cast<double>(c.samples.size()), 16000.0, 40.0);
  EXPECT_EQ(c.samples[c.samples.size() / 2], 8191);
  EXPECT_TRUE(f.live_slot_empty());
}

TEST(LiveTranscription, VocabularyCorrectsTheLiveTextAndBlankTextIsLeftOut) {
  struct Case {
    std::string final_text;
    std::optional<std::string> expected;
  };
  for (const auto& c : {Case{"hello talvyo", "hello Talvio"}, Case{" \n\t", std::nullopt}}) {
    Fixture f;
    f.service.final_text = c.final_text;
    f.change([](Settings& s) { s.dictation.vocabulary = {VocabularyTerm{"Talvio", {"talvyo"}, false}}; });
    f.record(0.5);
    ASSERT_EQ(f.call("recording_start").body, "null");
    ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && has_append(cs[0]); }));
    json answer = f.stop();
    if (c.expected) {
      EXPECT_EQ(answer["liveText"], *c.expected);
    } else {
      EXPECT_FALSE(answer.contains("liveText")) << answer.dump();
    }
  }
}

TEST(LiveTranscription, NoSessionUnlessEverySettingAllowsIt) {
  const std::vector<std::function<void(Settings&)>> edits = {
      [](Settings& s) { s.dictation.provider = SttProvider::OpenAi; },
      [](Settings& s) { s.dictation.speakers = true; },
      [](Settings& s) { s.data_processing_consent = std::nullopt; },
      [](Settings& s) { s.data_processing_consent = false; },
      [](Settings& s) { s.live_transcript = false; },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    Fixture f;
    f.change(edits[i]);
    f.record(0.5);
    ASSERT_EQ(f.call("recording_start").body, "null");
    std::this_thread::sleep_for(300ms);
    json answer = f.stop();
    EXPECT_FALSE(answer.contains("liveText")) << i;
    EXPECT_TRUE(f.server.requests_to("GET", kRoute).empty()) << i;
    EXPECT_TRUE(f.partials().empty()) << i;
  }
}

TEST(LiveTranscription, StopBeforeTheSessionIsConfirmedNeverInstallsIt) {
  {
    Fixture f;
    // The confirmation comes only after the stop.
    f.service.held = true;
    f.record(0.5);
    ASSERT_EQ(f.call("recording_start").body, "null");
    ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty(); }));
    json answer = f.stop();
    f.service.held = false;
    EXPECT_FALSE(answer.contains("liveText"));
    // The late session drops its connection without sending any audio, and
    // never takes the slot.
    ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && cs[0].ended; }));
    auto c = f.service.snapshot().at(0);
    EXPECT_EQ(std::count(c.types.begin(), c.types.end(), "input_audio.append"), 0);
    EXPECT_TRUE(f.live_slot_empty());
  }
}

TEST(LiveTranscription, ANegotiationThatNeverEndsIsDroppedWhenTheRecordingStops) {
  Fixture f;
  // Far longer than the test: only the stop can end it.
  f.service.delay = 60s;
  f.record(1.0);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty(); }));
  const auto stopped = std::chrono::steady_clock::now();
  json answer = f.stop();
  EXPECT_FALSE(answer.contains("liveText"));
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return cs[0].ended; }));
  EXPECT_LT(std::chrono::steady_clock::now() - stopped, 20s);
  EXPECT_FALSE(f.service.snapshot().at(0).saw_close);
}

TEST(LiveTranscription, ATranscriptPastItsLimitEndsTheSessionAndTheRecordingIsSentAsUsual) {
  Fixture f;
  // The first append brings five pieces of 64 KiB: the fifth passes the
  // limit.
  f.service.delta_bytes = LIVE_TRANSCRIPT_MAX_BYTES / 4;
  f.service.deltas_per_append = 5;
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"sent the ordinary way"})"));
  f.record(3.0);
  ASSERT_EQ(f.call("recording_start").body, "null");
  // The session goes while the recording still runs, and its connection
  // with it.
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && cs[0].ended; }));
  for (int i = 0; i < 1500 && !f.live_slot_empty(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(f.live_slot_empty());
  for (const auto& text : f.partials()) EXPECT_LE(text.size(), LIVE_TRANSCRIPT_MAX_BYTES);
  json answer = f.stop();
  EXPECT_FALSE(answer.contains("liveText"));
  Answer sent = f.call("dictation_send", R"({"source":{"kind":"pending","id":1}})");
  ASSERT_EQ(sent.kind, Answer::Kind::Ok) << sent.body;
  EXPECT_EQ(json::parse(sent.body)["text"], "sent the ordinary way");
}

TEST(LiveTranscription, OldSessionNeverFeedsTheNextRecording) {
  Fixture f;
  f.service.final_text = std::nullopt;  // the first session's finish times out
  LiveWaits waits;
  waits.finish = 300ms;
  f.services->set_live_waits(waits);
  f.record(0.5, 0.5f);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && has_append(cs[0]); }));
  // Stop and at once start a recording of clearly different sound.
  f.stop();
  f.record(0.5, -0.5f);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return cs.size() >= 2 && has_append(cs[1]); }));
  std::this_thread::sleep_for(300ms);
  f.stop();
  auto cs = f.service.snapshot();
  for (std::int16_t s : cs[0].samples) ASSERT_GT(s, -5000) << "the first session got the second recording";
  EXPECT_LT(*std::min_element(cs[1].samples.begin(), cs[1].samples.end()), -15000);
}

TEST(LiveTranscription, SwitchedOffMidRecordingEndsTheSession) {
  Fixture f;
  f.record(1.0);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && has_append(cs[0]); }));
  f.change([](Settings& s) { s.live_transcript = false; });
  // Within a feed interval or so the session is gone and its connection
  // dropped without the end of the audio or a close frame.
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return cs[0].ended; }));
  EXPECT_TRUE(f.live_slot_empty());
  auto c = f.service.snapshot().at(0);
  EXPECT_EQ(std::count(c.types.begin(), c.types.end(), "input_audio.end"), 0);
  EXPECT_FALSE(c.saw_close);
  json answer = f.stop();
  EXPECT_FALSE(answer.contains("liveText"));
}

TEST(LiveTranscription, FinishGivesUpAfterItsLimit) {
  Fixture f;
  f.service.final_text = std::nullopt;
  LiveWaits waits;
  waits.finish = 300ms;
  f.services->set_live_waits(waits);
  f.record(0.5);
  ASSERT_EQ(f.call("recording_start").body, "null");
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return !cs.empty() && has_append(cs[0]); }));
  json answer = f.stop();
  EXPECT_EQ(answer["id"], 1);
  EXPECT_FALSE(answer.contains("liveText"));
  // The cancelled task drops the busy connection.
  ASSERT_TRUE(f.service.wait([](const auto& cs) { return cs[0].ended; }));
  EXPECT_FALSE(f.service.snapshot().at(0).saw_close);
}

TEST(LiveTranscription, RefusedConnectionLeavesTheOrdinaryTranscription) {
  Fixture f;
  f.server.on_websocket(kRoute, nullptr);
  f.server.on("GET", kRoute, FakeReply::json(R"({"message":"Unauthorized"})", 401));
  f.server.on("POST", "/v1/audio/transcriptions", FakeReply::json(R"({"text":"sent the ordinary way"})"));
  f.record(0.5);
  ASSERT_EQ(f.call("recording_start").body, "null");
  // Until the refused opening has been asked for.
  for (int i = 0; i < 1500 && f.server.requests_to("GET", kRoute).empty(); ++i) std::this_thread::sleep_for(20ms);
  json answer = f.stop();
  EXPECT_FALSE(answer.contains("liveText"));
  EXPECT_EQ(f.server.requests_to("GET", kRoute).size(), 1u);
  Answer sent = f.call("dictation_send", R"({"source":{"kind":"pending","id":1}})");
  ASSERT_EQ(sent.kind, Answer::Kind::Ok) << sent.body;
  EXPECT_EQ(json::parse(sent.body)["text"], "sent the ordinary way");
  EXPECT_TRUE(f.partials().empty());
}

}  // namespace
}  // namespace talvio::desktop
