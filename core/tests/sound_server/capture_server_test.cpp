// Recording from the test session's real PulseAudio daemon when it goes
// away and comes back (killed with SIGKILL, restarted with the same
// configuration and socket), does not come back, or freezes (SIGSTOP).
// This program runs alone (it takes the daemon away from everything else).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <iterator>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/pulse_host.hpp"
#include "testing/pulse_daemon.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::TestPulseDaemon;
using Clock = std::chrono::steady_clock;

std::size_t recorded(const SampleBuffer& buffer) {
  std::lock_guard lock(const_cast<SampleBuffer&>(buffer).mutex);
  return buffer.samples.size();
}

// Waits for a state the test is about; the limit only ends a broken run.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 60s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    if (f()) return true;
  }
  return f();
}

double rms(const std::vector<float>& x, std::size_t from) {
  double s = 0;
  for (std::size_t i = from; i < x.size(); ++i) s += static_cast<double>(x[i]) * x[i];
  return x.size() > from ? std::sqrt(s / static_cast<double>(x.size() - from)) : 0.0;
}

// Upward zero crossings a second of `x` from `from` on, at `rate`.
double frequency(const std::vector<float>& x, std::size_t from, std::uint32_t rate) {
  std::size_t crossings = 0;
  for (std::size_t i = from + 1; i < x.size(); ++i)
    if (x[i - 1] < 0.0f && x[i] >= 0.0f) ++crossings;
  return x.size() > from + 1 ? static_cast<double>(crossings) * rate / static_cast<double>(x.size() - from) : 0.0;
}

// The daemon's configuration with some of its texts replaced, for the next
// start; the original is put back and the daemon restarted with it at the end.
class ChangedServerConfig {
 public:
  explicit ChangedServerConfig(const std::vector<std::pair<std::string, std::string>>& replace)
      : path_(TestPulseDaemon::dir() + "/test.pa") {
    std::ifstream in(path_);
    original_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::string changed = original_;
    for (const auto& [from, to] : replace) {
      const auto at = changed.find(from);
      if (at == std::string::npos) {
        ADD_FAILURE() << "not in the daemon's configuration: " << from;
        continue;
      }
      changed.replace(at, from.size(), to);
    }
    write(changed);
  }
  ~ChangedServerConfig() {
    write(original_);
    TestPulseDaemon::kill_hard();
    TestPulseDaemon::start();
  }

 private:
  void write(const std::string& text) const { std::ofstream(path_, std::ios::trunc) << text; }
  std::string path_;
  std::string original_;
};

std::optional<std::uint32_t> source_rate(AudioHost& host, const std::string& id) {
  auto devices = host.devices();
  if (!devices) return std::nullopt;
  for (const auto& d : *devices) {
    auto did = d->id();
    if (!did || *did != id) continue;
    auto config = d->default_input_config();
    if (config) return config->sample_rate;
  }
  return std::nullopt;
}

// The questions a recording or the device list asks the sound server, each
// giving its error (none when it worked).
std::vector<std::pair<const char*, std::function<std::optional<CaptureError>()>>> capture_asks(AudioHost& host) {
  return {
      {"a recording from the default microphone",
       [&host]() -> std::optional<CaptureError> {
         auto h = start_capture(host, std::nullopt, nullptr);
         if (h.ok()) return std::nullopt;
         return h.error();
       }},
      {"a recording from a chosen microphone",
       [&host]() -> std::optional<CaptureError> {
         auto h = start_capture(host, std::string("pulse:tone"), nullptr);
         if (h.ok()) return std::nullopt;
         return h.error();
       }},
      {"the list of microphones",
       [&host]() -> std::optional<CaptureError> {
         auto list = list_input_devices(host);
         if (list.ok()) return std::nullopt;
         return list.error();
       }},
  };
}

class CaptureAndTheServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestPulseDaemon::available()) GTEST_SKIP() << "no test PulseAudio daemon (run through scripts/run-tests.sh)";
    host = make_pulse_host();
  }
  testing::PulseDaemonRestorer restorer;
  std::unique_ptr<AudioHost> host;
};

TEST_F(CaptureAndTheServer, ARestartedServerRecordsOnIntoTheSameRecording) {
  struct Case {
    const char* what;
    std::optional<std::string> device;
    bool loud;  // the tone source: what the reopened stream records is heard
  };
  const Case cases[] = {{"the default microphone", std::nullopt, false}, {"a chosen one", "pulse:tone", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> ended{false};
    std::atomic<int> levels{0};
    ::testing::internal::CaptureStderr();
    auto started = start_capture(*host, c.device, [&](float) { ++levels; },
                                 [&](const CaptureError&) { ended = true; });
    ASSERT_TRUE(started.ok()) << started.error().message();
    CaptureHandle handle = std::move(started).value();
    const std::shared_ptr<SampleBuffer> buffer = handle.buffer();
    const std::uint32_t rate = handle.sample_rate();
    ASSERT_TRUE(eventually([&] { return recorded(*buffer) >= rate / 4; }));

    ASSERT_TRUE(TestPulseDaemon::kill_hard());
    const std::size_t before = recorded(*buffer);
    ASSERT_TRUE(TestPulseDaemon::start());
    // A second of sound more, from the server that came back.
    EXPECT_TRUE(eventually([&] { return recorded(*buffer) >= before + rate; }))
        << "the recording stopped growing at " << recorded(*buffer) << " samples";
    const int levels_then = levels.load();
    EXPECT_TRUE(eventually([&] { return levels.load() > levels_then; })) << "the meter stopped";

    auto clip = stop_capture(std::move(handle));
    const std::string said = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, rate);
    EXPECT_GE(clip->samples.size(), before + rate);
    EXPECT_FALSE(ended.load());
    EXPECT_NE(said.find("talvio: recording error: "), std::string::npos) << said;
    EXPECT_NE(said.find("the microphone was opened again"), std::string::npos) << said;
    if (c.loud) {
      EXPECT_GT(rms(clip->samples, before), 0.1);
    }
  }
}

// The server comes back with the microphone at another default rate (a
// device plugged in again, a changed configuration): the recording opens it
// at its own rate, and the server converts.
TEST_F(CaptureAndTheServer, AMicrophoneBackAtAnotherRateRecordsOnAtTheRecordingsRate) {
  struct Case {
    const char* what;
    std::optional<std::string> device;
    std::string id;           // of the source the recording reads
    std::string from, to;     // the configuration's text for that source, before and after
    std::uint32_t rate_after;
    bool tone;  // a 440 Hz sine: its pitch says at which rate the samples came
  };
  const Case cases[] = {
      {"the default microphone, 16 kHz back at 48 kHz", std::nullopt, "pulse:mic",
       "sink_name=mic_feed rate=16000", "sink_name=mic_feed rate=48000", 48000, false},
      {"a chosen one, 48 kHz back at 44.1 kHz", "pulse:tone", "pulse:tone",
       "source_name=tone rate=48000", "source_name=tone rate=44100", 44100, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<bool> ended{false};
    ::testing::internal::CaptureStderr();
    auto started = start_capture(*host, c.device, nullptr, [&](const CaptureError&) { ended = true; });
    ASSERT_TRUE(started.ok()) << started.error().message();
    CaptureHandle handle = std::move(started).value();
    const std::shared_ptr<SampleBuffer> buffer = handle.buffer();
    const std::uint32_t rate = handle.sample_rate();
    ASSERT_NE(rate, c.rate_after);
    ASSERT_TRUE(eventually([&] { return recorded(*buffer) >= rate / 4; }));
    {
      ChangedServerConfig changed({{c.from, c.to}});
      ASSERT_TRUE(TestPulseDaemon::kill_hard());
      const std::size_t before = recorded(*buffer);
      ASSERT_TRUE(TestPulseDaemon::start());
      EXPECT_EQ(source_rate(*host, c.id), c.rate_after) << "the source did not come back at another rate";
      // Two seconds of sound more, from the server that came back.
      EXPECT_TRUE(eventually([&] { return recorded(*buffer) >= before + 2 * rate; }))
          << "the recording stopped growing at " << recorded(*buffer) << " samples";
      auto clip = stop_capture(std::move(handle));
      const std::string said = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(clip.ok()) << clip.error().message();
      EXPECT_EQ(clip->rate, rate);
      EXPECT_FALSE(ended.load());
      EXPECT_NE(said.find("the microphone was opened again"), std::string::npos) << said;
      EXPECT_EQ(said.find("came back at"), std::string::npos) << said;
      if (c.tone) {
        // Samples taken at the device's new rate but counted at the old one
        // would put the tone at 440 * 44100 / 48000 = 404 Hz.
        EXPECT_NEAR(frequency(clip->samples, before, clip->rate), 440.0, 8.0);
      }
    }
  }
}

// With no sound server at all, neither a recording nor the device list says
// there is no microphone: what failed is the sound server.
TEST_F(CaptureAndTheServer, NoServerIsSaidToBeTheMicrophoneFailing) {
  ASSERT_TRUE(TestPulseDaemon::kill_hard());
  for (const auto& [what, ask] : capture_asks(*host)) {
    SCOPED_TRACE(what);
    auto e = ask();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "the microphone failed: no sound server is running (Connection refused)");
    EXPECT_STREQ(e->code(), "device");
  }
  ASSERT_TRUE(TestPulseDaemon::start());
  auto h = start_capture(*host, std::nullopt, nullptr);
  ASSERT_TRUE(h.ok()) << h.error().message();
}

TEST_F(CaptureAndTheServer, AServerThatStaysAwayEndsTheRecordingKeepingItsSamples) {
  std::atomic<bool> ended{false};
  ::testing::internal::CaptureStderr();
  auto started = start_capture(*host, std::string("pulse:tone"), nullptr, [&](const CaptureError&) { ended = true; });
  ASSERT_TRUE(started.ok()) << started.error().message();
  CaptureHandle handle = std::move(started).value();
  const std::shared_ptr<SampleBuffer> buffer = handle.buffer();
  ASSERT_TRUE(eventually([&] { return recorded(*buffer) >= handle.sample_rate() / 4; }));

  ASSERT_TRUE(TestPulseDaemon::kill_hard());
  const std::size_t before = recorded(*buffer);
  EXPECT_TRUE(eventually([&] { return ended.load(); })) << "the recording did not end";
  auto clip = stop_capture(std::move(handle));
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_GE(clip->samples.size(), before);
  EXPECT_GT(rms(clip->samples, 0), 0.1);
  EXPECT_NE(said.find("talvio: the recording ended: "), std::string::npos) << said;
}

// Each of these would wait for libpulse's own 30 s and then report no
// microphone at all; the text says what happened instead.
TEST_F(CaptureAndTheServer, AFrozenServerIsSaidNotToAnswer) {
  TestPulseDaemon::freeze();
  for (const auto& [what, ask] : capture_asks(*host)) {
    SCOPED_TRACE(what);
    auto e = ask();
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->message(), "the microphone failed: the sound server did not answer within 5 s");
    EXPECT_STREQ(e->code(), "device");
  }
  TestPulseDaemon::thaw();
  auto h = start_capture(*host, std::nullopt, nullptr);
  ASSERT_TRUE(h.ok()) << h.error().message();
}

}  // namespace
}  // namespace talvio::test
