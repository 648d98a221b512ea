// One hour of 48 kHz mono resampled to 16 kHz: our resampler side by side
// with libsoxr and libswresample on the same input, single-threaded.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}
#ifdef TALVIO_HAVE_SOXR
#include <soxr.h>
#endif

#include "audio/resample.hpp"

namespace {

constexpr std::size_t kHour = 48000u * 3600u;

const std::vector<float>& hour_of_sound() {
  static const std::vector<float> x = [] {
    std::vector<float> v(kHour);
    std::mt19937 gen(42);
    std::uniform_real_distribution<float> noise(-0.05f, 0.05f);
    for (std::size_t i = 0; i < v.size(); ++i)
      v[i] = 0.4f * static_cast<float>(std::sin(static_cast<double>(i) * 0.0575)) + noise(gen);
    return v;
  }();
  return x;
}

void BM_Talvio(benchmark::State& state) {
  const auto& x = hour_of_sound();
  for (auto _ : state) {
    std::vector<float> y = talvio::resample(x, 48000, 16000);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHour));
}
BENCHMARK(BM_Talvio)->Unit(benchmark::kMillisecond)->Iterations(3);

// The streaming form in 20 ms blocks, as the live feed uses it.
void BM_TalvioStreaming(benchmark::State& state) {
  const auto& x = hour_of_sound();
  for (auto _ : state) {
    talvio::Resampler r = talvio::resampler_new(48000, 16000);
    std::size_t n = 0;
    for (std::size_t at = 0; at < x.size(); at += 960) {
      auto y = talvio::resampler_push(r, std::span<const float>(x).subspan(at, std::min<std::size_t>(960, x.size() - at)));
      n += y.size();
    }
    n += talvio::resampler_flush(r).size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_TalvioStreaming)->Unit(benchmark::kMillisecond)->Iterations(1);

#ifdef TALVIO_HAVE_SOXR
void BM_Soxr(benchmark::State& state) {
  const auto& x = hour_of_sound();
  const soxr_quality_spec_t quality = soxr_quality_spec(static_cast<unsigned long>(state.range(0)), 0);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  std::vector<float> y(kHour / 3 + 64);
  for (auto _ : state) {
    std::size_t done = 0;
    const soxr_error_t e = soxr_oneshot(48000, 16000, 1, x.data(), x.size(), nullptr, y.data(), y.size(),
                                        &done, nullptr, &quality, &runtime);
    if (e) state.SkipWithError(e);
    benchmark::DoNotOptimize(y.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHour));
}
BENCHMARK(BM_Soxr)->Arg(SOXR_QQ)->Arg(SOXR_HQ)->Unit(benchmark::kMillisecond)->Iterations(3);
#endif

void BM_Swresample(benchmark::State& state) {
  const auto& x = hour_of_sound();
  std::vector<float> y(kHour / 3 + 4096);
  for (auto _ : state) {
    SwrContext* swr = nullptr;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_alloc_set_opts2(&swr, &mono, AV_SAMPLE_FMT_FLT, 16000, &mono, AV_SAMPLE_FMT_FLT, 48000, 0, nullptr);
    if (swr == nullptr || swr_init(swr) < 0) {
      state.SkipWithError("swr_init failed");
      break;
    }
    const auto* in = reinterpret_cast<const std::uint8_t*>(x.data());
    auto* out = reinterpret_cast<std::uint8_t*>(y.data());
    int got = swr_convert(swr, &out, static_cast<int>(y.size()), &in, static_cast<int>(x.size()));
    benchmark::DoNotOptimize(got);
    swr_free(&swr);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kHour));
}
BENCHMARK(BM_Swresample)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

// On a machine where the first touch of fresh memory is slow (a micro-VM:
// about 0.7 s for the 230 MB of one output in small pages, which `resample`
// cuts by asking for huge pages), BM_Talvio, which returns a new vector as
// `resample` does, pays for it; soxr and swresample write into a
// buffer allocated once, and BM_TalvioStreaming reuses small blocks, so
// those three measure the conversion alone.
int main(int argc, char** argv) {
  hour_of_sound();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
