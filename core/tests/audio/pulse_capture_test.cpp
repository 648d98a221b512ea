// Recording through the real PulseAudio layer, against the daemon that
// scripts/env/pulse.sh starts for the test session (TALVIO_TEST_PULSE=1).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/capture.hpp"
#include "audio/pulse_host.hpp"

namespace talvio {
namespace {

// Runs captures against a live PulseAudio daemon and checks the device listing, clip rates,
// loudness and level events. The fixture's tests pass a device id, or nothing for the default, to
// start_capture, then move the handle into stop_capture to get the clip. Tests that alter shared
// state (the daemon's modules, its default source, PULSE_SERVER) gather results first, undo the
// change and only then make the fatal assertions that depend on them, because a failed ASSERT
// returns at once and would leave the change for later tests.
class PulseCapture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here returns before host_ is set, and GoogleTest then doesn't run the test body, so
    // the bodies dereference host_ without a check.
    if (std::getenv("TALVIO_TEST_PULSE") == nullptr)
      GTEST_SKIP() << "no test PulseAudio daemon (run through scripts/run-tests.sh)";
    host_ = make_pulse_host();
  }
  std::unique_ptr<AudioHost> host_;
};

// Sums in double so that long clips lose little precision. An empty clip gives 0 instead of
// dividing by zero, so it fails the loudness bounds below. A sine of amplitude 0.5 gives about
// 0.354.
double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

TEST_F(PulseCapture, ListsSourcesWithTheDefaultMarked) {
  auto list = list_input_devices(*host_);
  ASSERT_TRUE(list.ok()) << list.error().message();
  bool saw_mic = false, saw_tone = false;
  for (const auto& d : *list) {
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(d.id.rfind("pulse:", 0), 0u) << d.id;
    EXPECT_EQ(d.id.find(".monitor"), std::string::npos) << "monitors are not microphones";
    if (d.id == "pulse:mic") {
      saw_mic = true;
      EXPECT_TRUE(d.is_default);
      EXPECT_EQ(d.name, "TestMic");
    }
    if (d.id == "pulse:tone") {
      saw_tone = true;
      EXPECT_FALSE(d.is_default);
    }
  }
  EXPECT_TRUE(saw_mic);
  EXPECT_TRUE(saw_tone);
  // Ids stay the same across listings.
  auto again = list_input_devices(*host_);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *list);
}

TEST_F(PulseCapture, RecordsAChosenSourceById) {
  // Until a few level events have come: the sound has then arrived.
  std::atomic<int> levels{0};
  // The callback holds a reference to levels, so levels is declared before the handle and outlives
  // it.
  auto handle = start_capture(*host_, std::string("pulse:tone"), [&](float) { ++levels; });
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->sample_rate(), 48000u);
  // Waits at most 3000 × 10 ms, about 30 seconds. Running out of time is no failure by itself; the
  // clip's loudness decides.
  for (int i = 0; i < 3000 && levels < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto clip = stop_capture(std::move(handle).value());
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->rate, 48000u);
  EXPECT_GT(rms(clip->samples), 0.05);
}

TEST_F(PulseCapture, DefaultMicrophoneRecordsAToneWithLevels) {
  const char* tone = std::getenv("TALVIO_TEST_TONE_WAV");
  if (tone == nullptr) GTEST_SKIP() << "no tone file (sox missing)";
  std::mutex m;
  std::vector<float> levels;
  auto handle = start_capture(*host_, std::nullopt, [&](float l) {
    std::lock_guard lock(m);
    levels.push_back(l);
  });
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->sample_rate(), 16000u);
  // The command has no trailing &, so std::system returns only after paplay exits, and the capture
  // is stopped after playback rather than during it.
  const std::string play = std::string("paplay --device=mic_feed '") + tone + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  auto clip = stop_capture(std::move(handle).value());
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->rate, 16000u);
  // At 16000 samples per second this asks for more than one second of sound.
  EXPECT_GT(clip->samples.size(), 16000u);
  // Half scale is about -9 dBFS RMS, a level of about 0.85.
  EXPECT_GT(rms(clip->samples), 0.2);
  std::lock_guard lock(m);
  ASSERT_GE(levels.size(), 5u);
  float loudest = 0.0f;
  for (float l : levels) {
    EXPECT_GE(l, 0.0f);
    EXPECT_LE(l, 1.0f);
    loudest = std::max(loudest, l);
  }
  EXPECT_GT(loudest, 0.7f);
}

TEST_F(PulseCapture, DefaultMicrophoneHearsWhatIsPlayedIntoIt) {
  const char* speech = std::getenv("TALVIO_TEST_SPEECH_WAV");
  if (speech == nullptr) GTEST_SKIP() << "no speech file (espeak-ng missing)";
  // A stored id of a microphone that is gone records from the default.
  auto handle = start_capture(*host_, std::string("pulse:unplugged"), nullptr);
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  EXPECT_EQ(handle->sample_rate(), 16000u);
  const std::string play = std::string("paplay --device=mic_feed '") + speech + "'";
  ASSERT_EQ(std::system(play.c_str()), 0);
  auto clip = stop_capture(std::move(handle).value());
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_GT(clip->samples.size(), 16000u);
  // Pauses in speech pull the RMS down, so the bound is far lower than the 0.2 used for the steady
  // tone.
  EXPECT_GT(rms(clip->samples), 0.01);
}

// Runs a pactl command of the test daemon; its output, trimmed.
std::string pactl(const std::string& args) {
  std::string out;
  // Error output is discarded and the exit status ignored, so a failed command usually shows up
  // only as an empty result.
  if (FILE* p = ::popen(("pactl " + args + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

// A microphone whose own format is 24-bit records as float samples.
TEST_F(PulseCapture, RecordsA24BitMicrophone) {
  for (const char* format : {"s24le", "s24-32le"}) {
    SCOPED_TRACE(format);
    // On success pactl prints the new module's index, which is kept for unload-module. Both rounds
    // reuse the name mic24, so the first module must go before the second is loaded.
    const std::string module = pactl(std::string("load-module module-remap-source source_name=mic24 master=tone "
                                                 "format=") + format + " rate=48000 channels=1");
    ASSERT_FALSE(module.empty()) << "the test daemon made no 24-bit source";
    // Confirms that the source really has the requested format; otherwise the recording would
    // prove nothing about 24-bit input.
    EXPECT_NE(pactl("list short sources").find(std::string("mic24\tmodule-remap-source.c\t") + format), std::string::npos);
    auto handle = start_capture(*host_, std::string("pulse:mic24"), nullptr);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // Carries the clip past the unloading below; a failed start or stop leaves it empty.
    std::optional<AudioClip> clip;
    if (handle.ok()) {
      auto stopped = stop_capture(std::move(handle).value());
      if (stopped.ok()) clip = std::move(stopped).value();
    }
    pactl("unload-module " + module);
    ASSERT_TRUE(clip) << (handle.ok() ? "stop failed" : handle.error().message());
    EXPECT_EQ(clip->rate, 48000u);
  }
}

// The server's default source is the monitor of an output: the default
// recording takes the first real microphone instead of finding none.
TEST_F(PulseCapture, AMonitorAsDefaultFallsBackToAMicrophone) {
  const std::string before = pactl("get-default-source");
  pactl("set-default-source speaker.monitor");
  // Both the capture and the listing must happen while the monitor is still the default.
  auto handle = start_capture(*host_, std::nullopt, nullptr);
  auto list = list_input_devices(*host_);
  // If the earlier query returned nothing, mic becomes the default again.
  pactl("set-default-source " + (before.empty() ? std::string("mic") : before));
  ASSERT_TRUE(handle.ok()) << handle.error().message();
  ASSERT_TRUE(stop_capture(std::move(handle).value()).ok());
  ASSERT_TRUE(list.ok());
  // Exactly one listed device must be marked, even though the server's own default is a monitor.
  int defaults = 0;
  for (const auto& d : *list) defaults += d.is_default ? 1 : 0;
  EXPECT_EQ(defaults, 1);
}

// Without a sound server nothing hangs, and neither a recording nor the
// listing says there is no microphone: what failed is the sound server.
TEST(PulseWithoutServer, TheMicrophoneFailsSayingSo) {
  const char* old = std::getenv("PULSE_SERVER");
  // Copied because setenv may invalidate the pointer from getenv; afterwards old only tells
  // whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("PULSE_SERVER", "unix:/nonexistent/talvio-test/native", 1);
  // The host is created after the variable changes, and the variable stays changed through both
  // calls.
  auto host = make_pulse_host();
  auto started = start_capture(*host, std::nullopt, nullptr);
  auto listed = list_input_devices(*host);
  if (old) ::setenv("PULSE_SERVER", saved.c_str(), 1);
  else ::unsetenv("PULSE_SERVER");
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().code(), std::string("device"));
  EXPECT_EQ(started.error().message(), "the microphone failed: no sound server is running (Connection refused)");
  ASSERT_FALSE(listed.ok());
  // The listing must report the same error as the capture, not an empty list.
  EXPECT_EQ(listed.error(), started.error());
}

}  // namespace
}  // namespace talvio
