// The fixture of the dictation suite: the recording, dictation and file
// commands with the scripted audio layer, the fake provider server, an
// in-memory key store, fake platform facilities and a temporary data
// folder.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/call_command.hpp"
#include "audio/fake_audio_host.hpp"
#include "audio/split.hpp"
#include "commands/dictation.hpp"
#include "commands/files.hpp"
#include "commands/wind_up.hpp"
#include "dictation/dictation.hpp"
#include "wiring/dispatcher.hpp"
#include "platform/fake/events.hpp"
#include "platform/fake/file_dialog.hpp"
#include "providers/memory_key_store.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/silent_flac.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::desktop::dictation_suite {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::FakeReply;

using TempFolder = talvio::testing::TempFolder;

// Binary mode keeps the bytes as given, with no line-end translation on Windows. An existing file
// is replaced; the parent folder has to exist already, since a stream creates none.
inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// A microphone at 48 kHz delivering `seconds` of a quiet tone in 10 ms blocks.
inline FakeDeviceSpec microphone(double seconds, bool fail_on_stop = false) {
  FakeDeviceSpec spec;
  spec.id = "fake:mic";
  spec.name = "Test Mic";
  spec.config = InputConfig{1, 48000, SampleFormat::F32};
  // One block is a hundredth of a second, and the cast drops any remainder: 2.0 seconds give 200
  // blocks, 0.005 gives none.
  const int blocks = static_cast<int>(seconds * 100);
  for (int i = 0; i < blocks; ++i) {
    // 480 mono samples at 48 kHz last 10 ms. The level is constant within a block and flips sign
    // with the next, so the signal is never silent.
    std::vector<float> samples(480, (i % 2) ? 0.05f : -0.05f);
    // A block is stamped with the time at which it ends: the first at 10 ms, the last of 2.0
    // seconds at 2000 ms.
    spec.buffers.push_back(FakeBuffer::of(std::chrono::milliseconds(10 * (i + 1)), SampleFormat::F32, samples));
  }
  spec.fail_on_stop = fail_on_stop;
  return spec;
}

// Members are destroyed in reverse order, so the app goes before the runtime it was built with,
// and the temporary folder goes last. Keep that order when adding members.
struct Fixture {
  TempFolder folder;
  testing::FakeProviderServer server;
  // Used by the services only when the constructor is given no store of its own.
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<FakeAudioHost> audio = std::make_shared<FakeAudioHost>();
  std::shared_ptr<platform::fake::FakeEventSink> events = std::make_shared<platform::fake::FakeEventSink>();
  std::shared_ptr<platform::fake::FakeFileDialog> dialog = std::make_shared<platform::fake::FakeFileDialog>();
  Runtime runtime{2, 2};
  std::unique_ptr<AppHandle> app;
  std::shared_ptr<AppState> state;
  std::shared_ptr<Services> services;

  explicit Fixture(std::optional<bool> consent = true, KeyStorePtr store = nullptr) {
    platform::Facilities facilities;
    facilities.events = events;
    facilities.file_dialog = dialog;
    app = std::make_unique<AppHandle>(runtime, facilities);
    Settings settings;
    settings.data_processing_consent = consent;
    state = std::make_shared<AppState>(folder.path() / "settings.json", std::nullopt, settings);
    // The server's addresses go in here, so provider requests end at the fake server.
    auto built = Services::create(folder.path() / "data", store ? store : keys, server.urls());
    services = std::move(built).value();
    services->use_audio_host(audio);
    // The app and the fixture share these objects, so a test can inspect or change the very state
    // its commands work on.
    app->manage(state);
    app->manage(services);
  }

  Answer call(std::string_view name, std::string_view args = "{}") {
    return talvio::desktop::test_support::call_command(*app, name, args);
  }
  json ok(std::string_view name, std::string_view args = "{}") {
    Answer a = call(name, args);
    EXPECT_EQ(a.kind, Answer::Kind::Ok) << name << ": " << a.body;
    // A failed command is recorded without ending the test, and its body is not parsed; the caller
    // gets a null value, whose size() is 0.
    return a.kind == Answer::Kind::Ok ? json::parse(a.body) : json();
  }
  json error(std::string_view name, std::string_view args = "{}") {
    return talvio::desktop::test_support::error_object(*app, name, args);
  }

  void use_settings(DictationSettings dictation) {
    auto changed = state->change([&](const Settings& s) {
      // Starting from a copy keeps the other settings, such as the consent given to the
      // constructor.
      Settings next = s;
      next.dictation = std::move(dictation);
      return next;
    });
    // A failed ASSERT returns from this helper only; the test that called it runs on.
    ASSERT_TRUE(changed.ok());
  }
  void record(double seconds, bool fail_on_stop = false) {
    // Nothing is recorded yet: this only sets the default device, so call it before
    // recording_start.
    audio->set_default(audio->add(microphone(seconds, fail_on_stop)));
  }

  // The page's render process ended; returns once the back-end has wound up.
  void end_page() {
    // Shared with the callback, which may still run after the wait below has timed out.
    auto finished = std::make_shared<std::promise<void>>();
    auto future = finished->get_future();
    commands::page_ended(*app, app->documents().replace(), false, [finished] { finished->set_value(); });
    ASSERT_EQ(future.wait_for(30s), std::future_status::ready);
  }

  // The wind-up of page `page` (or of the program) with the usual deadline.
  commands::WindUpReport wind_up(std::optional<std::uint64_t> page) {
    commands::EndScope scope;
    scope.page = page;
    scope.deadline = commands::EndClock::now() + commands::kEndDeadline;
    scope.announce = true;
    return commands::wind_up(*app, std::move(scope));
  }

  // A command handler called as if it came from page `page`.
  Answer call_as(std::uint64_t page, awaitable<Answer> (*handler)(AppHandle&, Args), std::string name,
                 Json args = Json::object()) {
    // The arrival is taken at the call, so successive calls are ordered as the test makes them.
    return call_with(handler, Args(std::move(name), std::move(args), page, app->next_arrival()));
  }
  // A command handler given arguments made earlier (a command that came in
  // then and runs only now).
  Answer call_with(awaitable<Answer> (*handler)(AppHandle&, Args), Args args) {
    auto answered = std::make_shared<std::promise<Answer>>();
    auto future = answered->get_future();
    // The lambda is mutable so that the arguments can be moved on to the handler.
    runtime.spawn([this, handler, args = std::move(args), answered]() mutable -> awaitable<void> {
      answered->set_value(co_await handler(*app, std::move(args)));
    });
    // Blocks without a time limit: a handler that waits for something the test does later needs a
    // form that returns a future, such as send_as.
    return future.get();
  }
};

inline std::string wav_of(double seconds) {
  return write_wav(std::vector<float>(static_cast<std::size_t>(seconds * 16000), 0.05f), 16000);
}

// dictation_send of `id` as if it came from page `page`, answered later.
inline std::future<Answer> send_as(Fixture& f, std::uint64_t page, std::uint64_t id) {
  // The coroutine refers to the fixture, so wait for the answer before the fixture goes.
  auto answered = std::make_shared<std::promise<Answer>>();
  auto future = answered->get_future();
  f.runtime.spawn([&f, page, id, answered]() -> awaitable<void> {
    Json args = Json::object();
    args["source"] = Json{{"kind", "pending"}, {"id", id}};
    // Unlike in call_as, the arrival is taken when the coroutine runs, not when send_as is called.
    Args sent("dictation_send", args, page, f.app->next_arrival());
    answered->set_value(co_await commands::dictation_send(*f.app, std::move(sent)));
  });
  return future;
}

inline void wait_requests(const testing::FakeProviderServer& server, std::size_t n) {
  // At most 6000 pauses of 5 ms, about 30 seconds. The count compared is the server's whole count,
  // not the requests since this call.
  for (int i = 0; i < 6000 && server.request_count() < n; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_GE(server.request_count(), n) << "the request never reached the provider";
}

inline bool announced_unsent(const platform::fake::FakeEventSink& events) {
  // Looks once at what has been emitted so far and does not wait.
  for (const auto& e : events.emitted()) {
    if (e.event == "unsent://changed") return true;
  }
  return false;
}

// The arguments of a draft_save or a hand-over of these texts.
inline nlohmann::json draft_of(const std::string& dictation, const std::string& speech = "") {
  // draft_of("one") gives {"draft":{"dictation":"one","speech":""}}; a hand-over before the draft
  // was read adds "unread" itself.
  return nlohmann::json{{"draft", {{"dictation", dictation}, {"speech", speech}}}};
}

}  // namespace talvio::desktop::dictation_suite
