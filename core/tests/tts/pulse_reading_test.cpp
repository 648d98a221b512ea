// A reading through the real PulseAudio daemon of the test session: its
// default sink "speaker" is a null sink whose monitor is recorded while the
// reading plays.
#include <gtest/gtest.h>

#include <csignal>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>

#include "reader_support.hpp"
#include "testing/temp_folder.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

// Longest silence allowed between two parts when the service answers
// faster than the parts play.
constexpr auto kMaxGap = 250ms;

pid_t start_recording(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    execlp("parecord", "parecord", "--raw", "--device=speaker.monitor", "--format=float32le", "--rate=48000",
           "--channels=1", "--latency-msec=20", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  return pid;
}

// Whether the server has a recording stream (the recorder's) up.
bool recording_up() {
  std::string out;
  if (FILE* p = popen("pactl list short source-outputs 2>/dev/null", "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return !out.empty();
}

std::vector<float> read_floats(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<float> out(bytes.size() / 4);
  std::memcpy(out.data(), bytes.data(), out.size() * 4);
  return out;
}

TEST(PulseReading, PartsPlayWithoutGapsIntoTheDefaultSink) {
  if (std::getenv("TALVIO_TEST_PULSE") == nullptr) GTEST_SKIP() << "no test PulseAudio daemon (run through scripts/run-tests.sh)";
  testing::TempFolder folder;
  const std::string recorded = (folder.path() / "monitor.raw").string();
  const pid_t recorder = start_recording(recorded);
  ASSERT_GT(recorder, 0);
  // Until the recorder's stream is up, so that it hears the sound from the start.
  for (int i = 0; i < 1500 && !recording_up(); ++i) std::this_thread::sleep_for(20ms);

  ReadingFixture f;
  f.control.output = default_audio_output();
  f.control.playback_poll = 20ms;
  f.server->on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio(9600)).after(50ms));  // 0.4 s each
  Progress progress;
  auto reading = f.start(ReadingFixture::mistral(paragraphs(3)), &progress);
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready);
  auto outcome = reading.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().message();
  EXPECT_EQ(outcome.value(), ReadOutcome::Done);
  EXPECT_EQ(progress.seen(), (std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 3}, {2, 3}, {3, 3}}));
  // The monitor lags behind the reading's end: until the three parts have
  // arrived at the recording (or a long bound passed).
  std::size_t loud_so_far = 0, counted = 0;  // samples
  for (int i = 0; i < 600 && loud_so_far <= 48000u; ++i) {
    std::this_thread::sleep_for(50ms);
    std::ifstream in(recorded, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(counted * 4));
    float v = 0;
    while (in.read(reinterpret_cast<char*>(&v), 4)) {
      ++counted;
      if (std::fabs(v) > 0.05f) ++loud_so_far;
    }
  }
  kill(recorder, SIGINT);
  int status = 0;
  waitpid(recorder, &status, 0);

  const std::vector<float> samples = read_floats(recorded);
  ASSERT_FALSE(samples.empty()) << "parecord recorded nothing";
  std::size_t first = samples.size(), last = 0, loud = 0;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::fabs(samples[i]) > 0.05f) {
      first = std::min(first, i);
      last = i;
      ++loud;
    }
  }
  ASSERT_LT(first, samples.size()) << "the monitor stayed silent";
  // Three parts of 0.4 s were heard (the tone is loud at every sample).
  EXPECT_GT(loud, 48000u * 1u);
  std::size_t gap = 0, run = 0;
  for (std::size_t i = first; i <= last; ++i) {
    run = std::fabs(samples[i]) > 0.05f ? 0 : run + 1;
    gap = std::max(gap, run);
  }
  RecordProperty("longest_gap_ms", static_cast<int>(gap * 1000 / 48000));
  EXPECT_LE(gap * 1000 / 48000, static_cast<std::size_t>(kMaxGap.count())) << "longest gap in samples: " << gap;
}

}  // namespace
}  // namespace talvio::test
