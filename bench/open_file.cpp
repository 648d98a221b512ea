// The memory of opening a long audio file (what file_open does before it
// holds the recording), the way it was and the way it is, in one run:
//
//   old: decode_audio_file, which keeps the whole clip at the file's own
//        rate (the library still has it: the tests and the fuzzer decode
//        with it), then encode_recording, which resamples the whole clip
//        and writes the WAV: what file_open did before;
//   new: decode_file_to_recording, which converts to 16 kHz packet by
//        packet as it decodes.
//
// Each row and way runs in a child process of its own (forked after the
// decoding module is loaded, so its mapping is not counted): the peak
// growth is the child's highest resident memory while it opens the file
// (VmHWM, reset through clear_refs just before) above what it held before.
// It is given in MiB and as a multiple of the 16 kHz 16-bit recording the
// file becomes (up to the four-hour limit for the one refused); the goal is
// at most 3.5 times. Wall time of each open is reported too, beside the
// ffmpeg command line decoding the same file (to the null muxer, and to a
// 16 kHz WAV).
//
// The files are made at start with the ffmpeg command line: FLAC silence
// written through a pipe, so that its header declares no length, and a
// 48 kHz WAV with no length in its header that grows while it is read (a
// thread keeps it 256 MiB ahead of the reader's position, as a recorder
// still writing it would, up to five hours).
//
// The last row is short but changes rate at every frame: 20,000 ADTS
// frames of silence alternating between 96 and 88.2 kHz (about 220 KB), made
// from two ffmpeg-made streams. Its figure is the time (and how it compares
// with the old way, which converts the whole clip at one rate at the end);
// the ffmpeg command line is left out there.
//
// TALVIO_BENCH_NEW_ONLY=1 leaves the old way out (it needs about 5 GB for
// the long rows).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "audio/split.hpp"
#include "testing/rate_flips.hpp"
#include "work_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = talvio::bench::make_work_dir("open");
  return dir;
}

struct Row {
  const char* name;
  std::uint32_t rate;
  double seconds;   // of the file; for the growing WAV, how far it grows
  bool growing;     // the WAV that grows while it is read
  fs::path file;
  std::size_t flips = 0;  // frames of an ADTS file changing rate at each
};

Row g_rows[] = {
    {"1h-384kHz-flac", 384000, 3600, false, {}},
    {"2h-48kHz-flac", 48000, 7200, false, {}},
    {"3h58m-48kHz-flac", 48000, 3 * 3600 + 58 * 60, false, {}},
    {"growing-48kHz-wav", 48000, 5 * 3600, true, {}},
    {"20k-rate-flips-adts", 96000, 10000 * 1024 / 96000.0 + 10000 * 1024 / 88200.0, false, {}, 20000},
};

bool make_flac(Row& row) {
  row.file = work_dir() / (std::string(row.name) + ".flac");
  const std::string cmd = "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'anullsrc=r=" + std::to_string(row.rate) +
                          ":cl=mono:nb_samples=16384' -t " + std::to_string(row.seconds) +
                          " -c:a flac -compression_level 0 -frame_size 16384 -f flac pipe:1 > '" +
                          row.file.string() + "'";
  return std::system(cmd.c_str()) == 0;
}

bool make_flips(Row& row) {
  row.file = work_dir() / (std::string(row.name) + ".aac");
  const auto bytes = talvio::testing::rate_flip_adts(row.flips, 96000, 88200, false, work_dir());
  if (!bytes) return false;
  std::ofstream(row.file, std::ios::binary) << *bytes;
  return true;
}

// 16-bit mono at `rate`, with 0 as its data size: a recorder that has not
// finished writes it so.
std::string open_wav_header(std::uint32_t rate) {
  std::string h = talvio::wav_header(0, rate);
  for (int i = 4; i < 8; ++i) h[i] = 0;
  return h;
}

// The position of the first descriptor of this process open on `file`.
std::optional<std::int64_t> reader_position(const fs::path& file) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code lec;
    if (fs::read_symlink(fd.path(), lec) != file) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd.path().filename().string());
    std::string key;
    std::int64_t pos = 0;
    if (info >> key >> pos && key == "pos:") return pos;
  }
  return std::nullopt;
}

// Keeps the file ahead of its reader until it holds `seconds` of sound.
void grow_ahead(const fs::path& file, std::uint32_t rate, double seconds, const std::atomic<bool>& done) {
  const std::int64_t ahead = 256ll << 20;
  const auto full = static_cast<std::int64_t>(44 + 2 * seconds * rate);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return;
  std::int64_t size = static_cast<std::int64_t>(fs::file_size(file));
  while (!done.load() && size < full) {
    const std::int64_t pos = reader_position(file).value_or(0);
    if (size - pos < ahead) {
      size = std::min(full, pos + 2 * ahead);
      if (::ftruncate(fd, size) != 0) break;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  ::close(fd);
}

std::uint64_t status_kib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  const std::size_t len = std::strlen(field);
  while (std::getline(status, line))
    if (line.compare(0, len, field) == 0) return std::stoull(line.substr(len + 1));
  return 0;
}

struct Outcome {
  std::uint64_t peak_growth = 0;  // bytes
  double wall = 0.0;              // seconds
  std::uint64_t wav_bytes = 0;
  double seconds = 0.0;
  char error[160] = {};
};

Outcome open_in_child(Row& row, bool new_way) {
  Outcome out;
  int fds[2];
  if (::pipe(fds) != 0) {
    std::snprintf(out.error, sizeof out.error, "pipe failed");
    return out;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Outcome o;
    fs::path file = row.file;
    std::atomic<bool> done{false};
    std::thread grower;
    if (row.growing) {
      file = work_dir() / (std::string(row.name) + (new_way ? "-new" : "-old") + ".wav");
      std::ofstream(file, std::ios::binary) << open_wav_header(row.rate) << std::string(2 * row.rate, '\0');
      grower = std::thread(grow_ahead, file, row.rate, row.seconds, std::cref(done));
    }
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const std::uint64_t before = status_kib("VmHWM:");
    const auto start = std::chrono::steady_clock::now();
    if (new_way) {
      auto rec = talvio::decode_file_to_recording(file, talvio::MAX_AUDIO_SECONDS);
      if (rec) {
        o.wav_bytes = rec->wav.size();
        o.seconds = rec->seconds;
      } else {
        std::snprintf(o.error, sizeof o.error, "%s", rec.error().message().c_str());
      }
    } else {
      auto clip = talvio::decode_audio_file(file);
      if (clip) {
        o.seconds = static_cast<double>(clip->samples.size()) / clip->rate;
        o.wav_bytes = talvio::encode_recording(clip.value()).size();
      } else {
        std::snprintf(o.error, sizeof o.error, "%s", clip.error().message().c_str());
      }
    }
    o.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.peak_growth = (status_kib("VmHWM:") - before) * 1024;
    done = true;
    if (grower.joinable()) grower.join();
    if (row.growing) fs::remove(file);
    [[maybe_unused]] auto w = ::write(fds[1], &o, sizeof o);
    ::_exit(0);
  }
  ::close(fds[1]);
  const auto got = ::read(fds[0], &out, sizeof out);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (got != static_cast<ssize_t>(sizeof out))
    std::snprintf(out.error, sizeof out.error, "the child ended without an answer (status %d)", status);
  return out;
}

// The 16 kHz 16-bit recording the row becomes (up to the limit).
double recording_mib(const Row& row) {
  const double seconds = std::min(row.seconds, talvio::MAX_AUDIO_SECONDS);
  return (44 + 2 * seconds * talvio::TARGET_SAMPLE_RATE) / (1 << 20);
}

void BM_Open(benchmark::State& state, Row* row, bool new_way) {
  if (row->file.empty() && !row->growing) {
    state.SkipWithError("could not make the file");
    return;
  }
  Outcome o;
  for (auto _ : state) {
    o = open_in_child(*row, new_way);
    state.SetIterationTime(o.wall);
  }
  const double peak = static_cast<double>(o.peak_growth) / (1 << 20);
  state.counters["peak_MiB"] = peak;
  state.counters["x_recording"] = peak / recording_mib(*row);
  state.counters["sound_s"] = o.seconds;
  state.SetLabel(o.error[0] ? o.error : "opened");
}

// The ffmpeg command line on the same file, single-threaded: decoding to
// the null muxer, and converting to a 16 kHz mono WAV.
void BM_FfmpegCli(benchmark::State& state, Row* row, bool to_16k) {
  if (row->file.empty()) {
    state.SkipWithError("could not make the file");
    return;
  }
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + row->file.string() + "' " +
                          (to_16k ? "-ac 1 -ar 16000 -c:a pcm_s16le -f wav -y /dev/null" : "-f null -");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}

}  // namespace

int main(int argc, char** argv) {
  for (Row& row : g_rows)
    if (!row.growing && !(row.flips != 0 ? make_flips(row) : make_flac(row))) row.file.clear();
  std::string why;
  if (!talvio::decode_module(&why)) {
    std::fprintf(stderr, "the decoding module could not be loaded: %s\n", why.c_str());
    return 1;
  }
  const bool new_only = std::getenv("TALVIO_BENCH_NEW_ONLY") != nullptr;
  for (Row& row : g_rows) {
    if (!new_only)
      benchmark::RegisterBenchmark((std::string("BM_OpenOldWay/") + row.name).c_str(), BM_Open, &row, false)
          ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_OpenNewWay/") + row.name).c_str(), BM_Open, &row, true)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    // The ffmpeg command line sets up its conversion again at every rate
    // change: minutes for the rate-flip file, nothing to compare with.
    if (row.growing || row.flips != 0) continue;
    benchmark::RegisterBenchmark((std::string("BM_FfmpegCli/") + row.name).c_str(), BM_FfmpegCli, &row, false)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_FfmpegCliTo16k/") + row.name).c_str(), BM_FfmpegCli, &row, true)
        ->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
