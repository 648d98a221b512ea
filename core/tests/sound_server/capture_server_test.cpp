// Recording from the test session's real PulseAudio daemon when it goes
// away and comes back (killed with SIGKILL, restarted with the same
// configuration and socket), does not come back, or freezes (SIGSTOP).
// This program runs alone (it takes the daemon away from everything else).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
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
  const std::vector<std::pair<const char*, std::function<std::optional<CaptureError>()>>> asks = {
      {"a recording from the default microphone",
       [&]() -> std::optional<CaptureError> {
         auto h = start_capture(*host, std::nullopt, nullptr);
         if (h.ok()) return std::nullopt;
         return h.error();
       }},
      {"a recording from a chosen microphone",
       [&]() -> std::optional<CaptureError> {
         auto h = start_capture(*host, std::string("pulse:tone"), nullptr);
         if (h.ok()) return std::nullopt;
         return h.error();
       }},
      {"the list of microphones",
       [&]() -> std::optional<CaptureError> {
         auto list = list_input_devices(*host);
         if (list.ok()) return std::nullopt;
         return list.error();
       }},
  };
  for (const auto& [what, ask] : asks) {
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
