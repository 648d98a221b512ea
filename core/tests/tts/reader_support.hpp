// The reading loop against the fake provider server and the fake output:
// a started reading is a future the test waits on while it drives the
// output's virtual clock.
#pragma once

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/fake_playback.hpp"
#include "providers/memory_key_store.hpp"
#include "reader.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/wav_fixture.hpp"
#include "text/base64.hpp"

namespace talvio::test {

using ReadResult = Result<ReadOutcome, SpeechError>;

// Carries the coroutine's result into the promise behind the test's future. The request is taken
// by value and the promise is shared, but control and runtime are references and must outlive the
// reading.
inline boost::asio::awaitable<void> deliver(ReadRequest request, SpeechControl& control, ProgressCallback progress,
                                            Runtime& runtime, std::shared_ptr<std::promise<ReadResult>> done) {
  auto result = co_await read_aloud(std::move(request), control, std::move(progress), runtime);
  done->set_value(std::move(result));
}

// A mono 16-bit WAV of `samples` samples at `rate`.
inline std::string speech_wav(std::uint32_t samples, std::uint32_t rate = 24000) {
  return testing::square_wave_wav(samples, rate);
}

// Builds the JSON by hand, which works because base64 text needs no escaping. The default 2400
// samples at 24000 per second last 0.1 s.
inline std::string mistral_audio(std::uint32_t samples = 2400) {
  return std::string(R"({"audio_data":")") + text::base64_encode(speech_wav(samples)) + "\"}";
}

// Collects progress under a mutex, as the reading reports from the runtime while the test thread
// may call seen(). The callback holds a pointer to this object, so it must outlive the reading.
struct Progress {
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> events;
  ProgressCallback callback() {
    return [this](std::uint64_t part, std::uint64_t parts) {
      std::lock_guard lock(mutex);
      events.emplace_back(part, parts);
    };
  }
  std::vector<std::pair<std::uint64_t, std::uint64_t>> seen() {
    std::lock_guard lock(mutex);
    return events;
  }
};

class ReadingFixture {
 public:
  ReadingFixture()
      : access(std::move(build_http_client(server->urls())).value()),
        keys(std::make_shared<MemoryKeyStore>()),
        output(std::make_shared<FakeAudioOutput>()),
        control(access, keys, output) {
    // Stores a key for each group in kKeyGroups, so a test can choose its provider without setting
    // one up.
    for (KeyGroup g : kKeyGroups) (void)store_api_key(*keys, g, "test-key");
    // Waits of a few milliseconds keep tests that go through retries short.
    control.retry_waits = {std::chrono::milliseconds(1), std::chrono::milliseconds(2), std::chrono::milliseconds(3)};
    control.playback_poll = std::chrono::milliseconds(2);
  }

  std::future<ReadResult> start(ReadRequest request, Progress* progress = nullptr) {
    auto done = std::make_shared<std::promise<ReadResult>>();
    // Taken before the coroutine is spawned; afterwards the promise is kept alive by the
    // coroutine's own share.
    auto future = done->get_future();
    ProgressCallback callback = progress ? progress->callback() : ProgressCallback{};
    boost::asio::co_spawn(runtime.workers(), deliver(std::move(request), control, std::move(callback), runtime, done),
                          boost::asio::detached);
    return future;
  }

  static ReadRequest mistral(std::string text, std::string voice = "v1") {
    ReadRequest r;
    r.text = std::move(text);
    r.consent = true;
    r.provider = TtsProvider::Mistral;
    // An empty voice leaves the map without an entry, giving a request in which no voice was
    // chosen.
    if (!voice.empty()) r.voices["mistral"] = std::move(voice);
    return r;
  }

  // Waits (bounded) until the server has seen `n` requests.
  bool wait_requests(std::size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (server->request_count() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Drops the server first, then polls for up to 10 s until no step is running. Only after that
  // are the members destroyed, in reverse order of declaration.
  ~ReadingFixture() {
    // Requests a stop abandoned end with the server; their steps must be
    // gone before the runtime is.
    server.reset();
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (*control.running_steps > 0 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Declared first so that it is destroyed last, after the control and output its work may use.
  // The server likewise has to precede access, whose initializer asks it for its URLs.
  Runtime runtime{2, 2};
  std::unique_ptr<testing::FakeProviderServer> server_holder = std::make_unique<testing::FakeProviderServer>();
  // Lets tests write server-> while the destructor can still call server.reset(). It refers to
  // server_holder rather than owning anything, so a reset destroys the server itself and server->
  // must not be used afterwards.
  struct ServerRef {
    std::unique_ptr<testing::FakeProviderServer>& p;
    testing::FakeProviderServer* operator->() const { return p.get(); }
    void reset() { p.reset(); }
  } server{server_holder};
  ProviderAccess access;
  std::shared_ptr<MemoryKeyStore> keys;
  std::shared_ptr<FakeAudioOutput> output;
  SpeechControl control;
};

// A text of `n` paragraphs that each fill one Mistral part on their own.
inline std::string paragraphs(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += "\n\n";
    // Padded in steps of 11 characters to at least 2000: "Paragraph 1." has 12, so 181 repeats
    // bring it to 2003.
    std::string p = "Paragraph " + std::to_string(i + 1) + ".";
    while (p.size() < 2000) p += " more words";
    out += p;
  }
  return out;
}

}  // namespace talvio::test
