// Decoding long MP3, FLAC and Opus files (made at start with the ffmpeg
// command line in a temp dir), side by side with the ffmpeg command line
// decoding the same files to the null muxer, single-threaded.
//
// Opening a file (what file_open does before it holds the recording) is
// timed both ways in one run: the way it was, decode_audio_file (the whole
// clip at the file's rate) and then encode_recording (the whole clip
// resampled, then written as WAV), and the way it is,
// decode_file_to_recording (converted to 16 kHz packet by packet as it
// decodes). Beside them, the ffmpeg command line converting the same file
// to a 16 kHz mono WAV. The memory of both ways is bench/open_file.cpp's.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "audio/decode.hpp"
#include "audio/split.hpp"
#include "work_dir.hpp"

namespace {

namespace fs = std::filesystem;

const fs::path& work_dir() {
  static const fs::path dir = talvio::bench::make_work_dir("decode");
  return dir;
}

// Ten minutes of 44.1 kHz stereo: a tone with noise, so that the encoders
// have something to code.
const char* kSource =
    "-f lavfi -i \"aevalsrc=0.3*sin(2*PI*440*t)+0.05*(random(0)-0.5)|0.3*sin(2*PI*660*t)+0.05*(random(1)-0.5):s=44100:d=600\"";

fs::path make(const std::string& name, const std::string& codec) {
  const fs::path out = work_dir() / name;
  if (!fs::exists(out)) {
    const std::string cmd = std::string("ffmpeg -nostdin -y -loglevel error ") + kSource + " " + codec +
                            " '" + out.string() + "'";
    if (std::system(cmd.c_str()) != 0) return {};
  }
  return out;
}

const fs::path& file_for(int which) {
  static const fs::path mp3 = make("long.mp3", "-c:a libmp3lame -b:a 128k");
  static const fs::path flac = make("long.flac", "-c:a flac");
  static const fs::path opus = make("long.opus", "-c:a libopus -b:a 64k");
  return which == 0 ? mp3 : which == 1 ? flac : opus;
}

const char* kNames[] = {"mp3", "flac", "opus"};

// The file of this run, named in its label; null (the run skipped) when it
// could not be made.
const fs::path* file_of(benchmark::State& state) {
  const fs::path& f = file_for(static_cast<int>(state.range(0)));
  state.SetLabel(kNames[state.range(0)]);
  if (f.empty()) {
    state.SkipWithError("could not make the file");
    return nullptr;
  }
  return &f;
}

// Runs `step` on the run's file at each iteration; the message it gives back
// on a failure skips the run.
template <class Step>
void on_each_iteration(benchmark::State& state, Step step) {
  const fs::path* file = file_of(state);
  if (!file) return;
  for (auto _ : state) {
    if (std::optional<std::string> failed = step(*file)) {
      state.SkipWithError(failed->c_str());
      break;
    }
  }
}

void BM_TalvioDecode(benchmark::State& state) {
  on_each_iteration(state, [](const fs::path& f) -> std::optional<std::string> {
    auto clip = talvio::decode_audio_file(f);
    if (!clip) return clip.error().message();
    benchmark::DoNotOptimize(clip->samples.data());
    return std::nullopt;
  });
}
BENCHMARK(BM_TalvioDecode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OpenOldWay(benchmark::State& state) {
  on_each_iteration(state, [](const fs::path& f) -> std::optional<std::string> {
    auto clip = talvio::decode_audio_file(f);
    if (!clip) return clip.error().message();
    std::string wav = talvio::encode_recording(clip.value());
    benchmark::DoNotOptimize(wav.data());
    return std::nullopt;
  });
}
BENCHMARK(BM_OpenOldWay)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_OpenNewWay(benchmark::State& state) {
  on_each_iteration(state, [](const fs::path& f) -> std::optional<std::string> {
    auto recording = talvio::decode_file_to_recording(f, talvio::MAX_AUDIO_SECONDS);
    if (!recording) return recording.error().message();
    benchmark::DoNotOptimize(recording->wav.data());
    return std::nullopt;
  });
}
BENCHMARK(BM_OpenNewWay)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FfmpegCliTo16k(benchmark::State& state) {
  const fs::path* file = file_of(state);
  if (!file) return;
  const fs::path& f = *file;
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + f.string() +
                          "' -ac 1 -ar 16000 -c:a pcm_s16le -f wav -y /dev/null";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_FfmpegCliTo16k)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_FfmpegCli(benchmark::State& state) {
  const fs::path* file = file_of(state);
  if (!file) return;
  const fs::path& f = *file;
  const std::string cmd = "ffmpeg -nostdin -loglevel error -threads 1 -i '" + f.string() + "' -f null -";
  for (auto _ : state)
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("ffmpeg failed");
}
BENCHMARK(BM_FfmpegCli)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 0; i < 3; ++i) file_for(i);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove_all(work_dir(), ec);
  return 0;
}
