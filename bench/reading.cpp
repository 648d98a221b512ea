// The reading loop against a speech service that answers after a fixed
// delay: the time from the start of a reading to its first sound, and the
// longest gap between two parts. The output plays each clip in real time
// after the one before it (a wall-clock model of the sound server's queue),
// so a gap appears only when a part arrives after the previous one ended.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <chrono>
#include <future>
#include <mutex>

#include "providers/memory_key_store.hpp"
#include "reader.hpp"
#include "testing/fake_provider_server.hpp"
#include "testing/wav_fixture.hpp"
#include "text/base64.hpp"

namespace talvio {
namespace {

using Clock = std::chrono::steady_clock;

// Nothing is played: the queue keeps only the time at which the sound appended so far would end,
// and works out starts and gaps from it. The mutex lets the benchmark thread read the figures that
// the reading's worker threads write.
class TimedQueue final : public PlaybackQueue {
 public:
  void append(AudioClip clip) override {
    std::lock_guard lock(mutex_);
    const auto now = Clock::now();
    // The product is taken before the division to keep microseconds: 12000 samples at 24000 Hz
    // give 500000. The rate must not be zero.
    const auto length = std::chrono::microseconds(static_cast<long long>(clip.samples.size()) * 1000000 / clip.rate);
    auto start = now;
    // A clip that arrives early waits for the one before it. If that one ends at 500 ms and a 500
    // ms clip arrives at 300, it runs from 500 to 1000; the next, arriving at 1200, starts at once
    // and records a gap of 200 ms. The wait before the first clip is no gap, hence the check of
    // have_end_.
    if (ends_ > now) {
      start = ends_;
    } else if (have_end_) {
      gap_ = std::max(gap_, std::chrono::duration_cast<std::chrono::microseconds>(now - ends_));
    }
    // Must come before have_end_ is set, or the first start would never be stored.
    if (!have_end_) first_ = start;
    have_end_ = true;
    ends_ = start + length;
  }
  void pause() override {}
  void play() override {}
  void clear() override {
    std::lock_guard lock(mutex_);
    have_end_ = false;
    ends_ = {};
    gap_ = {};
  }
  // Tells only whether sound is still due, as 1 or 0, not how many clips are queued.
  std::size_t pending() override {
    std::lock_guard lock(mutex_);
    return have_end_ && Clock::now() < ends_ ? 1 : 0;
  }
  Clock::time_point first() {
    std::lock_guard lock(mutex_);
    return first_;
  }
  std::chrono::microseconds gap() {
    std::lock_guard lock(mutex_);
    return gap_;
  }

 private:
  std::mutex mutex_;
  bool have_end_ = false;
  Clock::time_point ends_{}, first_{};
  std::chrono::microseconds gap_{0};
};

// Every stream opened shares the one queue, so its times can still be read after the reading has
// dropped its stream.
class TimedOutput final : public AudioOutput {
 public:
  std::shared_ptr<TimedQueue> queue = std::make_shared<TimedQueue>();
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    struct Stream final : OutputStream {
      std::shared_ptr<TimedQueue> q;
      std::shared_ptr<PlaybackQueue> queue() override { return q; }
    };
    auto s = std::make_unique<Stream>();
    s->q = queue;
    std::unique_ptr<OutputStream> out = std::move(s);
    return out;
  }
};


// The control and the runtime are held by reference and must outlive the coroutine; the promise is
// shared with it.
awaitable<void> deliver(ReadRequest request, SpeechControl& control, Runtime& runtime,
                        std::shared_ptr<std::promise<bool>> done) {
  auto r = co_await read_aloud(std::move(request), control, {}, runtime);
  done->set_value(r.ok() && r.value() == ReadOutcome::Done);
}

// Arguments: the service's delay in ms; every part is 0.5 s of sound.
void BM_ReadingGapAndFirstSound(benchmark::State& state) {
  const auto delay = std::chrono::milliseconds(state.range(0));
  testing::FakeProviderServer server;
  server.on("POST", "/v1/audio/speech",
            testing::FakeReply::json(std::string(R"({"audio_data":")") + text::base64_encode(testing::square_wave_wav(12000)) + "\"}")
                .after(delay));
  auto keys = std::make_shared<MemoryKeyStore>();
  (void)store_api_key(*keys, KeyGroup::Mistral, "k");
  Runtime runtime(2, 2);
  std::string text;
  for (int p = 0; p < 4; ++p) {
    if (p) text += "\n\n";
    // Each paragraph grows to 2009 characters: 7 for "Part 0." and 182 times 11.
    std::string para = "Part " + std::to_string(p) + ".";
    while (para.size() < 2000) para += " more words";
    text += para;
  }
  double first_ms = 0, gap_ms = 0;
  for (auto _ : state) {
    // A new output for each iteration, so no end time or gap carries over from the last reading.
    auto output = std::make_shared<TimedOutput>();
    SpeechControl control(std::move(build_http_client(server.urls())).value(), keys, output);
    control.playback_poll = std::chrono::milliseconds(5);
    ReadRequest request;
    request.text = text;
    request.consent = true;
    request.provider = TtsProvider::Mistral;
    request.voices["mistral"] = "v";
    auto done = std::make_shared<std::promise<bool>>();
    auto finished = done->get_future();
    const auto started = Clock::now();
    asio::co_spawn(runtime.workers(), deliver(request, control, runtime, done), asio::detached);
    // Blocks until the coroutine reports; false covers an error as well as any outcome but Done.
    if (!finished.get()) {
      state.SkipWithError("the reading failed");
      break;
    }
    // Overwritten each time, so the counters show the last iteration.
    first_ms = std::chrono::duration<double, std::milli>(output->queue->first() - started).count();
    gap_ms = std::chrono::duration<double, std::milli>(output->queue->gap()).count();
  }
  state.counters["first_sound_ms"] = first_ms;
  state.counters["max_gap_ms"] = gap_ms;
}
// Both delays are shorter than the 500 ms a part lasts, so requesting the next part during
// playback can hide them.
BENCHMARK(BM_ReadingGapAndFirstSound)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
}  // namespace talvio

BENCHMARK_MAIN();
