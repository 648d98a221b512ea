// The resampler against an independent scalar reference of its definition,
// the streaming/whole-buffer equality and the lengths.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "audio/ready_resamplers.hpp"
#include "audio/resample.hpp"

namespace talvio {
namespace {

// Straight from the definition: floor/round from the library, one output
// at a time, every term checked against the input range.
std::vector<float> reference_resample(const std::vector<float>& x, std::uint32_t in,
                                      std::uint32_t out) {
  const double ratio = static_cast<double>(out) / in;
  const double step = 1.0 / ratio;
  const std::vector<float> table = sinc_table(ratio);
  const auto total = static_cast<std::uint64_t>(std::floor(x.size() * ratio));
  std::vector<float> y;
  for (std::uint64_t i = 0; i < total; ++i) {
    const double pos = static_cast<double>(i) * step;
    auto base = static_cast<std::int64_t>(std::floor(pos));
    auto phase = static_cast<int>(std::round((pos - std::floor(pos)) * 256.0));
    if (phase == 256) {
      ++base;
      phase = 0;
    }
    float acc = -0.0f;
    for (int k = 0; k < 32; ++k) {
      const std::int64_t idx = base + k - 15;
      if (idx < 0 || idx >= static_cast<std::int64_t>(x.size())) continue;
      acc += table[phase * 32 + k] * x[idx];
    }
    y.push_back(acc);
  }
  return y;
}

std::vector<float> noise(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (auto& s : v) s = d(gen);
  return v;
}

void expect_bits_equal(const std::vector<float>& a, const std::vector<float>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(std::bit_cast<std::uint32_t>(a[i]), std::bit_cast<std::uint32_t>(b[i]))
        << "sample " << i << ": " << a[i] << " vs " << b[i];
}

TEST(Resample, LengthsAndCopies) {
  EXPECT_EQ(resample(std::vector<float>(48000, 0.1f), 48000, 16000).size(), 16000u);
  EXPECT_EQ(resample(std::vector<float>(44100, 0.1f), 44100, 16000).size(), 16000u);
  EXPECT_EQ(resample(std::vector<float>(100, 0.1f), 48000, 16000).size(), 33u);
  EXPECT_TRUE(resample({}, 48000, 16000).empty());
  const std::vector<float> x = noise(50, 1);
  EXPECT_EQ(resample(x, 16000, 16000), x);
  EXPECT_EQ(resample(x, 0, 16000), x);
  EXPECT_EQ(resample(x, 16000, 0), x);
}

// The vectorised paths must give the defining scalar sums bit for bit, for
// integer, fractional, upward and downward steps.
// Every computation path (the machine's best, the x86-64 baseline, plain
// scalar) is checked, whole and streamed.
TEST(Resample, BitIdenticalToScalarDefinition) {
  const std::vector<float> x = noise(20011, 7);
  for (ResamplerPaths paths : {ResamplerPaths::Auto, ResamplerPaths::Baseline, ResamplerPaths::Scalar}) {
    set_resampler_paths(paths);
    for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
             {48000, 16000}, {44100, 16000}, {22050, 16000}, {8000, 16000}, {96000, 16000},
             {16000, 44100}, {11025, 16000}, {32000, 16000}, {384000, 16000}, {768000, 16000}}) {
      SCOPED_TRACE(std::to_string(static_cast<int>(paths)) + ": " + std::to_string(in) + " -> " +
                   std::to_string(out));
      const std::vector<float> want = reference_resample(x, in, out);
      expect_bits_equal(resample(x, in, out), want);
      // A kept converter gives the same for every clip it converts.
      const ClipResampler kept(in, out);
      expect_bits_equal(kept.convert(std::span<const float>(x).first(777)), reference_resample({x.begin(), x.begin() + 777}, in, out));
      expect_bits_equal(kept.convert(x), want);
      Resampler r = resampler_new(in, out);
      std::vector<float> streamed;
      for (std::size_t at = 0; at < x.size(); at += 333) {
        auto part = resampler_push(r, std::span<const float>(x).subspan(at, std::min<std::size_t>(333, x.size() - at)));
        streamed.insert(streamed.end(), part.begin(), part.end());
      }
      auto tail = resampler_flush(r);
      streamed.insert(streamed.end(), tail.begin(), tail.end());
      expect_bits_equal(streamed, want);
    }
  }
  set_resampler_paths(ResamplerPaths::Auto);
}

TEST(Resample, ConstantStaysWhereAllNeighboursExist) {
  const std::vector<float> y = resample(std::vector<float>(3000, 0.5f), 48000, 16000);
  ASSERT_EQ(y.size(), 1000u);
  for (std::size_t i = 6; i < 990; ++i) EXPECT_NEAR(y[i], 0.5f, 1e-6f) << i;
  // The first output lacks 15 neighbours, which count as silence.
  EXPECT_GT(std::abs(y[0] - 0.5f), 0.01f);
  EXPECT_GT(std::abs(y.back() - 0.5f), 0.01f);
}

TEST(Resampler, PushThenFlushMatchesOneShot) {
  const std::vector<float> x = noise(100, 3);
  Resampler r = resampler_new(48000, 16000);
  const std::vector<float> pushed = resampler_push(r, x);
  EXPECT_EQ(pushed.size(), 28u);  // the 29th output needs input index 100
  const std::vector<float> flushed = resampler_flush(r);
  EXPECT_EQ(flushed.size(), 5u);
  std::vector<float> all = pushed;
  all.insert(all.end(), flushed.begin(), flushed.end());
  expect_bits_equal(all, resample(x, 48000, 16000));
}

TEST(Resampler, AnyBlockSizesGiveTheSameSamples) {
  const std::vector<float> x = noise(30001, 5);
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {48000, 16000}, {44100, 16000}, {8000, 16000}}) {
    const std::vector<float> whole = resample(x, in, out);
    for (std::vector<std::size_t> sizes :
         {std::vector<std::size_t>{1, 7, 92}, {480}, {1}, {4097, 3}}) {
      Resampler r = resampler_new(in, out);
      std::vector<float> got;
      std::size_t at = 0;
      for (std::size_t b = 0; at < x.size(); ++b) {
        const std::size_t len = std::min(sizes[b % sizes.size()], x.size() - at);
        const auto part = resampler_push(r, std::span<const float>(x).subspan(at, len));
        got.insert(got.end(), part.begin(), part.end());
        at += len;
        // The stream buffer never grows with the length of the stream.
        EXPECT_LE(r.buffer.size(), len + 64);
      }
      const auto tail = resampler_flush(r);
      got.insert(got.end(), tail.begin(), tail.end());
      expect_bits_equal(got, whole);
    }
  }
}

TEST(Resampler, PassThrough) {
  Resampler r = resampler_new(16000, 16000);
  EXPECT_FALSE(r.active);
  const std::vector<float> block{0.25f, -1.5f, 3.0f};
  EXPECT_EQ(resampler_push(r, block), block);
  EXPECT_TRUE(resampler_flush(r).empty());
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{{16000, 16000}, {0, 16000}, {16000, 0}})
    EXPECT_EQ(ClipResampler(in, out).convert(block), block);
}

TEST(Resampler, TablePhasesSumToOne) {
  const std::vector<float> t = sinc_table(1.0 / 3.0);
  ASSERT_EQ(t.size(), 256u * 32u);
  for (int p = 0; p < 256; ++p) {
    double sum = 0.0;
    for (int k = 0; k < 32; ++k) sum += t[p * 32 + k];
    EXPECT_NEAR(sum, 1.0, 1e-5) << p;
  }
}

// A restarted stream is a new one: whatever the last stream left in the
// resampler (flushed or cut off mid-way), the next gives exactly what a new
// resampler gives, on the table it already has.
TEST(Resampler, RestartedStreamGivesWhatANewOneGives) {
  const std::vector<float> first = noise(5003, 11);
  const std::vector<float> next = noise(1777, 12);
  for (auto [in, out] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {96000, 16000}, {88200, 16000}, {8000, 16000}, {384000, 48000}}) {
    for (const bool flushed : {true, false}) {
      SCOPED_TRACE(std::to_string(in) + " to " + std::to_string(out) + (flushed ? ", flushed" : ", cut off"));
      Resampler r = resampler_new(in, out);
      (void)resampler_push(r, std::span<const float>(first).first(first.size() - (flushed ? 0 : 9)));
      if (flushed) (void)resampler_flush(r);
      const std::uint64_t tables = sinc_tables_built_on_this_thread();
      resampler_restart(r);
      std::vector<float> got = resampler_push(r, next);
      const std::vector<float> tail = resampler_flush(r);
      got.insert(got.end(), tail.begin(), tail.end());
      EXPECT_EQ(sinc_tables_built_on_this_thread(), tables);
      expect_bits_equal(got, resample(next, in, out));
    }
  }
}

// Stretches alternating between two rates compute two tables in all, and
// each stretch converts as on its own; a stream cycling through more pairs
// than are kept computes again only for the one unused longest.
TEST(ReadyResamplers, OneTablePerRateMetAndEachStretchAsItsOwn) {
  ReadyResamplers ready;
  std::uint64_t built_by_ready = 0;
  for (int k = 0; k < 50; ++k) {
    const std::uint32_t in = k % 2 == 0 ? 96000 : 88200;
    const std::vector<float> stretch = noise(1024, static_cast<unsigned>(k));
    const std::uint64_t at = sinc_tables_built_on_this_thread();
    Resampler& r = ready.start(in, 16000);
    built_by_ready += sinc_tables_built_on_this_thread() - at;
    std::vector<float> got = resampler_push(r, stretch);
    const std::vector<float> tail = resampler_flush(r);
    got.insert(got.end(), tail.begin(), tail.end());
    ASSERT_NO_FATAL_FAILURE(expect_bits_equal(got, resample(stretch, in, 16000))) << "stretch " << k;
  }
  EXPECT_EQ(built_by_ready, 2u);

  ReadyResamplers full;
  const auto built = [&](std::uint32_t in) {
    const std::uint64_t at = sinc_tables_built_on_this_thread();
    (void)full.start(in, 16000);
    return sinc_tables_built_on_this_thread() - at;
  };
  for (std::uint32_t k = 0; k < ReadyResamplers::kMostPairs; ++k) EXPECT_EQ(built(20000 + k), 1u);
  EXPECT_EQ(built(20000), 0u);  // kept, and now the most recently used
  EXPECT_EQ(built(30000), 1u);  // the kept ones were all in use: 20001 goes
  EXPECT_EQ(built(20000), 0u);
  EXPECT_EQ(built(20001), 1u);
}

}  // namespace
}  // namespace talvio
