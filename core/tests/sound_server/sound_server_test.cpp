// Read-aloud against the test session's real PulseAudio daemon when it
// goes away, comes back or freezes: killed (SIGKILL) and restarted with
// the same configuration and socket, or stopped (SIGSTOP). What is heard
// is recorded from the default sink's monitor. This program runs alone
// (it takes the daemon away from everything else).
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "audio/pulse_host.hpp"
#include "testing/pulse_daemon.hpp"
#include "testing/temp_folder.hpp"
#include "tts/reader_support.hpp"

namespace talvio::test {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::TestPulseDaemon;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kRate = 24000;  // the fake service's clips

std::string run(const char* command) {
  std::string out;
  if (FILE* p = popen(command, "r")) {
    char buf[4096];
    while (std::size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// parecord of the default sink's monitor while it lives.
class Recorder {
 public:
  explicit Recorder(std::string path) : path_(std::move(path)) {
    pid_ = fork();
    if (pid_ == 0) {
      execlp("parecord", "parecord", "--raw", "--device=speaker.monitor", "--format=float32le", "--rate=48000",
             "--channels=1", "--latency-msec=20", path_.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    // Until its own stream is up (another recorder's may be too), so that
    // it hears the sound from the start.
    const std::string mine = "application.process.id = \"" + std::to_string(pid_) + "\"";
    for (int i = 0; i < 1500 && run("pactl list source-outputs 2>/dev/null").find(mine) == std::string::npos; ++i) {
      std::this_thread::sleep_for(20ms);
    }
  }
  ~Recorder() { stop(); }
  // Seconds of loud sound heard, once `want` of it has arrived or `limit`
  // has passed: the monitor lags behind the reading's end, more so on a
  // busy machine or a server that has just been thawed.
  double loud_seconds(double want, std::chrono::milliseconds limit = 30s) {
    for (auto until = Clock::now() + limit; heard() < want && Clock::now() < until;) {
      std::this_thread::sleep_for(50ms);
    }
    stop();
    return heard();
  }

 private:
  double heard() const {
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t loud = 0;
    for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
      float v = 0;
      std::memcpy(&v, bytes.data() + at, 4);
      if (std::fabs(v) > 0.05f) ++loud;
    }
    return static_cast<double>(loud) / 48000.0;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGINT);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = 0;
  }
  std::string path_;
  pid_t pid_ = 0;
};

// Whether the server holds a read-aloud stream and it is corked.
std::optional<bool> read_aloud_corked() {
  const std::string all = run("pactl list sink-inputs 2>/dev/null");
  std::size_t at = 0;
  while ((at = all.find("Sink Input #", at)) != std::string::npos) {
    const std::size_t end = std::min(all.find("Sink Input #", at + 1), all.size());
    const std::string block = all.substr(at, end - at);
    if (block.find("media.name = \"Read-aloud\"") != std::string::npos) {
      return block.find("Corked: yes") != std::string::npos;
    }
    at = end;
  }
  return std::nullopt;
}

template <class F>
bool eventually(F f, std::chrono::milliseconds limit) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    if (f()) return true;
  }
  return f();
}

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

class SoundServer : public ReadingFixture, public ::testing::Test {
 protected:
  void SetUp() override {
    if (!TestPulseDaemon::available()) GTEST_SKIP() << "no test PulseAudio daemon (run through scripts/run-tests.sh)";
    control.output = make_pulse_output();
    control.playback_poll = PLAYBACK_POLL;
  }
  void reply_seconds(double seconds) {
    server->on("POST", "/v1/audio/speech", FakeReply::json(mistral_audio(static_cast<std::uint32_t>(seconds * kRate))));
  }
  std::string recording(const char* name) { return (folder.path() / name).string(); }
  ReadResult finish(std::future<ReadResult>& f, std::chrono::milliseconds limit = 15s) {
    if (f.wait_for(limit) != std::future_status::ready) {
      ADD_FAILURE() << "the reading did not end within " << limit.count() << " ms";
      return ReadOutcome::Stopped;
    }
    return f.get();
  }

  testing::TempFolder folder;
  testing::PulseDaemonRestorer restorer;
};

TEST_F(SoundServer, IdleStreamIsCorkedAndARestartBetweenReadingsIsNotNoticed) {
  reply_seconds(0.5);
  auto first = start(mistral("One part."));
  auto r = finish(first);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), ReadOutcome::Done);
  // Nothing queued: the stream stays open, but corked.
  EXPECT_TRUE(eventually([] { return read_aloud_corked() == true; }, 30s)) << run("pactl list sink-inputs");

  ASSERT_TRUE(TestPulseDaemon::kill_hard());
  ASSERT_TRUE(TestPulseDaemon::start());
  Recorder heard(recording("after-restart.raw"));
  auto second = start(mistral("One part."));
  r = finish(second);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), ReadOutcome::Done);
  EXPECT_GT(heard.loud_seconds(0.31), 0.3);
}

TEST_F(SoundServer, KilledDuringAReadingEndsItWithPlaybackAndTheNextReadingPlays) {
  struct Case {
    const char* when;
    std::vector<FakeReply> replies;
    std::string text;
  };
  const std::string one_part = "One part.";
  std::vector<Case> cases;
  cases.push_back({"while its last part plays", {FakeReply::json(mistral_audio(4 * kRate))}, one_part});
  cases.push_back({"while its next part is synthesised",
                   {FakeReply::json(mistral_audio(kRate)), FakeReply::json(mistral_audio(kRate)).after(2s)},
                   paragraphs(2)});
  for (auto& c : cases) {
    SCOPED_TRACE(c.when);
    server->on("POST", "/v1/audio/speech", c.replies);
    server->clear_requests();
    auto reading = start(mistral(c.text));
    // The first clip plays; with a second part, that part's request is out.
    ASSERT_TRUE(wait_requests(c.replies.size(), 30s));
    if (c.replies.size() == 1) {
      ASSERT_TRUE(eventually([&] { return !control.playback_finished(); }, 30s));
    }
    ASSERT_TRUE(TestPulseDaemon::kill_hard());
    const auto killed = Clock::now();
    auto r = finish(reading, 30s);
    // It ends by itself, without waiting for anything the dead server would
    // have to answer.
    EXPECT_LT(since(killed), 20s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, SpeechError::Kind::NoOutputDevice) << r.error().message();
    EXPECT_NE(r.error().message().find("sound server"), std::string::npos) << r.error().message();

    ASSERT_TRUE(TestPulseDaemon::start());
    reply_seconds(0.5);
    Recorder heard(recording("next.raw"));
    auto next = start(mistral(one_part));
    r = finish(next);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value(), ReadOutcome::Done);
    EXPECT_GT(heard.loud_seconds(0.31), 0.3);
  }
}

TEST_F(SoundServer, FrozenServerHoldsUpNeitherPauseResumeNorStop) {
  // A monitor stream for the whole test keeps the sink at the short latency
  // a recorder asks for. Without one the null sink renders ahead in blocks
  // of seconds, and a recorder that joins it after the thaw can miss a
  // short reading that the sink did play (seen on a busy machine).
  Recorder witness(recording("witness.raw"));
  reply_seconds(4);
  auto reading = start(mistral("One part."));
  ASSERT_TRUE(wait_requests(1));
  ASSERT_TRUE(eventually([&] { return !control.playback_finished(); }, 30s));
  // A call held up by the frozen server would wait for as long as the
  // server stays frozen: until the thaw below.
  TestPulseDaemon::freeze();
  for (auto [name, command] : std::vector<std::pair<const char*, std::function<void()>>>{
           {"pause", [&] { control.pause_reading(); }},
           {"resume", [&] { control.resume_reading(); }},
           {"stop", [&] { control.stop_reading(); }}}) {
    const auto asked = Clock::now();
    command();
    EXPECT_LT(since(asked), 10s) << name;
  }
  const auto stopped = Clock::now();
  auto r = finish(reading, 30s);
  EXPECT_LT(since(stopped), 10s);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), ReadOutcome::Stopped);

  // Once it runs again the same output plays the next reading.
  TestPulseDaemon::thaw();
  reply_seconds(0.5);
  Recorder heard(recording("thawed.raw"));
  auto next = start(mistral("One part."));
  r = finish(next);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), ReadOutcome::Done);
  EXPECT_GT(heard.loud_seconds(0.31), 0.3);
}

TEST_F(SoundServer, OpeningOnAFrozenServerGivesUpAndAStopAnswersMeanwhile) {
  reply_seconds(0.5);
  // A stop held up by the opening would wait for its 20 s.
  control.open_timeout = 20s;
  TestPulseDaemon::freeze();
  auto stopped = start(mistral("One part."));
  ASSERT_TRUE(wait_requests(1, 30s));
  std::this_thread::sleep_for(200ms);  // the opening waits on the server
  const auto asked = Clock::now();
  control.stop_reading();
  EXPECT_LT(since(asked), 10s);
  auto r = finish(stopped, 40s);
  EXPECT_TRUE(r.ok() ? r.value() == ReadOutcome::Stopped : r.error().kind == SpeechError::Kind::NoOutputDevice);

  // The server stays frozen for far longer than the opening waits.
  control.open_timeout = 1s;
  const auto started = Clock::now();
  auto failing = start(mistral("One part."));
  r = finish(failing, 30s);
  EXPECT_LT(since(started), 20s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, SpeechError::Kind::NoOutputDevice);

  TestPulseDaemon::thaw();
  auto next = start(mistral("One part."));
  r = finish(next);
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(r.value(), ReadOutcome::Done);
}

}  // namespace
}  // namespace talvio::test
