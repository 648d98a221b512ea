// Helpers of the dictation tests: a runtime to run one task to its end, a
// temporary data folder with an in-memory key store and the kept-recordings
// store, the fake provider server, and WAV bytes of a chosen length.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "audio/split.hpp"
#include "dictation/dictation.hpp"
#include "providers/memory_key_store.hpp"
#include "runtime/runtime.hpp"
#include "store/sealed.hpp"
#include "store/unsent_store.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::dictation_test {

namespace fs = std::filesystem;

// Blocks the calling thread until the task has finished on the runtime's workers, so call it from
// a test's own thread, not from a worker. What the task returns, an error Result included, is
// handed back unchanged.
template <class T>
T run_task(Runtime& runtime, awaitable<T> task) {
  std::promise<T> done;
  auto future = done.get_future();
  // The lambda captures `done` and `task` by reference, which relies on this frame staying alive:
  // `future.get()` below holds it until the value is set.
  boost::asio::co_spawn(
      runtime.workers(),
      [&done, &task]() -> awaitable<void> { done.set_value(co_await std::move(task)); },
      boost::asio::detached);
  return future.get();
}

// `seconds` of a quiet tone at 16 kHz as the WAV a stopped recording holds.
inline std::string wav_of_seconds(double seconds, std::uint32_t rate = 16000) {
  // The count is truncated to whole samples: 0.25 s at 16000 Hz gives 4000.
  std::vector<float> samples(static_cast<std::size_t>(seconds * rate));
  // A square wave with a period of 40 samples, 20 up and 20 down: 400 Hz at the default rate, and
  // a different pitch at any other.
  for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = (i % 40 < 20) ? 0.01f : -0.01f;
  return write_wav(samples, rate);
}

using TempFolder = talvio::testing::TempFolder;

inline const std::string kMistralPath = "/v1/audio/transcriptions";
inline const std::string kElevenLabsPath = "/v1/speech-to-text";
// The same string as kMistralPath, so the path alone cannot tell a test which of the two providers
// was called.
inline const std::string kOpenAiPath = "/v1/audio/transcriptions";
inline const std::string kGooglePath = "/v1/speech:recognize";
inline const std::string kGeminiPath = "/v1beta/models/gemini-3.5-flash-lite:generateContent";

// The text is spliced into the JSON unescaped, here and in the two helpers below, so a quote or
// backslash in it must already be escaped by the caller.
inline testing::FakeReply google_text(const std::string& text) {
  return testing::FakeReply::json(R"({"results":[{"alternatives":[{"transcript":")" + text + R"("}]}]})");
}
inline testing::FakeReply gemini_text(const std::string& text) {
  return testing::FakeReply::json(R"({"candidates":[{"content":{"parts":[{"text":")" + text + R"("}]}}]})");
}
inline testing::FakeReply mistral_text(const std::string& text) {
  return testing::FakeReply::json(R"({"text":")" + text + R"("})");
}
inline testing::FakeReply overloaded() {
  return testing::FakeReply::json(R"({"error":{"message":"busy"}})", 503);
}

// Everything a Dictation needs, on a temporary folder and the fake server;
// the waits between attempts are a millisecond each.
struct DictationFixture {
  // Member order matters: `unsent` is built from `folder` and `keys`, and `dictation`, declared
  // last, is destroyed before everything it uses.
  TempFolder folder;
  testing::FakeProviderServer server;
  // One store shared by the API keys, the data key of `unsent` and the Dictation, so a failure
  // injected here reaches them all.
  std::shared_ptr<MemoryKeyStore> keys = std::make_shared<MemoryKeyStore>();
  std::shared_ptr<UnsentStore> unsent =
      std::make_shared<UnsentStore>(folder.path() / "unsent", DataKey(keys, KeyEntry::unsent_key()));
  Runtime runtime{2, 2};
  // Filled in the constructor body, because its client needs the URLs of the running fake server.
  std::unique_ptr<Dictation> dictation;

  DictationFixture() {
    auto access = build_http_client(server.urls());
    ProviderClient client{std::move(access).value(), {}};
    client.waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(1), std::chrono::milliseconds(1)};
    dictation = std::make_unique<Dictation>(std::move(client), keys, unsent);
  }

  void give_key(KeyGroup group, std::string key = "sk-test") { keys->put(KeyEntry::api_key(group), key); }

  PipelineServices services() const {
    return PipelineServices{dictation->client().access, dictation->client().waits, keys};
  }

  // Calls the transcription directly, past consent, the pending registry and the kept files.
  // `seconds` is passed on as given, not measured from `wav`.
  Result<std::string, DictationError> transcribe(const std::string& wav, double seconds,
                                                 DictationChoices settings, std::string speaker_word = "Speaker") {
    auto bytes = std::make_shared<const std::string>(wav);
    return run_task(runtime, transcribe_recording(runtime, services(), bytes, seconds, std::move(settings),
                                                  "en-US", std::move(speaker_word)));
  }

  // An empty `consent` means not asked yet, false declined, true given. `now` becomes the
  // `created_at` of a recording this send keeps. No owner is set, so tests confirm these sends
  // with kNoOwner.
  Result<DictationOutcome, DictationError> send(SendSource source, std::optional<bool> consent,
                                                DictationChoices settings = {}, std::uint64_t now = 1700000000) {
    SendRequest request{std::move(source), std::move(settings), "en-US", "Speaker", now, consent};
    return run_task(runtime, send_recording(runtime, *dictation, std::move(request)));
  }

  // A failed listing fails the test as well as returning an empty list, so it cannot pass for
  // "nothing kept".
  std::vector<UnsentRecording> kept() const {
    auto listed = unsent->list();
    EXPECT_TRUE(listed.ok());
    return listed.ok() ? listed.value() : std::vector<UnsentRecording>{};
  }
};

// Pending recordings go by registry number, kept ones by their string id; a held recording that is
// listed has both.
inline SendSource pending(std::uint64_t id) { return SendSource{SendSource::Pending{id}}; }
inline SendSource unsent_source(std::string id) { return SendSource{SendSource::Unsent{std::move(id)}}; }

inline DictationChoices choices(SttProvider provider, bool speakers = false) {
  DictationChoices c;
  c.provider = provider;
  c.speakers = speakers;
  return c;
}

}  // namespace talvio::dictation_test
