#include "audio/resample.hpp"

#include "util/large_buffer.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <numbers>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define TALVIO_RESAMPLE_X86 1
#endif

namespace talvio {

namespace {

constexpr int kTaps = kResamplerTaps;

extern std::atomic<ResamplerPaths> g_paths;
extern std::atomic<int> g_generation;
ResamplerPaths resampler_paths() { return g_paths.load(std::memory_order_relaxed); }
constexpr int kBefore = 15;  // input samples before the base
constexpr int kAfter = 16;   // input samples after the base

// An unsigned count from a double: truncated, 0 for negative (or NaN)
// values, saturating at the top.
std::uint64_t to_count(double v) {
  if (!(v > 0.0)) return 0;
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

struct Position {
  std::int64_t base;
  int phase;
};

// floor(i * step) and the rounded phase (halves away from zero). The
// positions are never negative, so truncation is the floor and the
// fractional part is exact; this avoids library calls in the inner loop
// and gives exactly floor() and round().
inline Position position_of(std::uint64_t i, double step) {
  const double pos = static_cast<double>(i) * step;
  if (!(pos < 9223372036854775807.0)) return {INT64_MAX, 0};
  std::int64_t base = static_cast<std::int64_t>(pos);
  const double scaled = (pos - static_cast<double>(base)) * 256.0;
  int phase = static_cast<int>(scaled);
  if (scaled - static_cast<double>(phase) >= 0.5) ++phase;
  if (phase == kResamplerPhases) {
    ++base;
    phase = 0;
  }
  return {base, phase};
}

// The defining scalar sum: taps in order, from -0.0, out-of-range inputs
// left out.
inline float output_at(const float* table, const float* buf, std::uint64_t offset,
                       std::uint64_t total_in, Position p) {
  const float* row = table + static_cast<std::size_t>(p.phase) * kTaps;
  float y = -0.0f;
  for (int k = 0; k < kTaps; ++k) {
    const std::int64_t idx = p.base + k - kBefore;
    if (idx < 0) continue;
    const auto u = static_cast<std::uint64_t>(idx);
    if (u < offset || u >= total_in) continue;
    y += row[k] * buf[u - offset];
  }
  return y;
}

// Several outputs at once: lane j computes output j of the block with the
// same products and the same order of additions as `output_at`. Every
// input of every lane is present (checked by the caller).
using BlockKernel = void (*)(const float* table, const float* const* rows, const int* phases,
                             float* dst);

#ifdef TALVIO_RESAMPLE_X86

__attribute__((target("avx2"))) inline void transpose8(__m256* r) {
  __m256 t[8];
  for (int i = 0; i < 8; i += 2) {
    t[i] = _mm256_unpacklo_ps(r[i], r[i + 1]);
    t[i + 1] = _mm256_unpackhi_ps(r[i], r[i + 1]);
  }
  __m256 u[8];
  for (int h = 0; h < 8; h += 4) {
    u[h + 0] = _mm256_shuffle_ps(t[h + 0], t[h + 2], _MM_SHUFFLE(1, 0, 1, 0));
    u[h + 1] = _mm256_shuffle_ps(t[h + 0], t[h + 2], _MM_SHUFFLE(3, 2, 3, 2));
    u[h + 2] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(1, 0, 1, 0));
    u[h + 3] = _mm256_shuffle_ps(t[h + 1], t[h + 3], _MM_SHUFFLE(3, 2, 3, 2));
  }
  for (int i = 0; i < 4; ++i) {
    r[i] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x20);
    r[i + 4] = _mm256_permute2f128_ps(u[i], u[i + 4], 0x31);
  }
}

// 16 outputs: two independent groups of 8 so that two chains of additions
// are in flight at once.
__attribute__((target("avx2"))) void block_avx2(const float* table, const float* const* rows,
                                                const int* phases, float* dst) {
  __m256 acc0 = _mm256_set1_ps(-0.0f);
  __m256 acc1 = _mm256_set1_ps(-0.0f);
  for (int q = 0; q < 4; ++q) {
    __m256 a[8];
    __m256 b[8];
    for (int j = 0; j < 8; ++j) {
      a[j] = _mm256_mul_ps(_mm256_loadu_ps(table + phases[j] * kTaps + 8 * q),
                           _mm256_loadu_ps(rows[j] + 8 * q));
      b[j] = _mm256_mul_ps(_mm256_loadu_ps(table + phases[j + 8] * kTaps + 8 * q),
                           _mm256_loadu_ps(rows[j + 8] + 8 * q));
    }
    transpose8(a);
    transpose8(b);
    for (int k = 0; k < 8; ++k) {
      acc0 = _mm256_add_ps(acc0, a[k]);
      acc1 = _mm256_add_ps(acc1, b[k]);
    }
  }
  _mm256_storeu_ps(dst, acc0);
  _mm256_storeu_ps(dst + 8, acc1);
}
constexpr int kAvx2Block = 16;

// 4 outputs with the x86-64 baseline (SSE2).
void block_sse2(const float* table, const float* const* rows, const int* phases, float* dst) {
  __m128 acc = _mm_set1_ps(-0.0f);
  for (int q = 0; q < 8; ++q) {
    __m128 r0 = _mm_mul_ps(_mm_loadu_ps(table + phases[0] * kTaps + 4 * q), _mm_loadu_ps(rows[0] + 4 * q));
    __m128 r1 = _mm_mul_ps(_mm_loadu_ps(table + phases[1] * kTaps + 4 * q), _mm_loadu_ps(rows[1] + 4 * q));
    __m128 r2 = _mm_mul_ps(_mm_loadu_ps(table + phases[2] * kTaps + 4 * q), _mm_loadu_ps(rows[2] + 4 * q));
    __m128 r3 = _mm_mul_ps(_mm_loadu_ps(table + phases[3] * kTaps + 4 * q), _mm_loadu_ps(rows[3] + 4 * q));
    _MM_TRANSPOSE4_PS(r0, r1, r2, r3);
    acc = _mm_add_ps(acc, r0);
    acc = _mm_add_ps(acc, r1);
    acc = _mm_add_ps(acc, r2);
    acc = _mm_add_ps(acc, r3);
  }
  _mm_storeu_ps(dst, acc);
}
constexpr int kSse2Block = 4;

struct Kernel {
  BlockKernel fn;
  int width;
};

bool use_avx2() {
  const ResamplerPaths p = resampler_paths();
  return p == ResamplerPaths::Auto && __builtin_cpu_supports("avx2");
}

Kernel pick_kernel() {
  const ResamplerPaths p = resampler_paths();
  if (p == ResamplerPaths::Scalar) return {nullptr, 0};
  if (use_avx2()) return {block_avx2, kAvx2Block};
  return {block_sse2, kSse2Block};
}

#else

struct Kernel {
  BlockKernel fn;
  int width;
};
Kernel pick_kernel() { return {nullptr, 0}; }
bool use_avx2() { return false; }

#endif

std::atomic<ResamplerPaths> g_paths{ResamplerPaths::Auto};
std::atomic<int> g_generation{0};

Kernel kernel() {
  // Chosen once per path setting; the CPU does not change under us.
  thread_local int seen = -1;
  thread_local Kernel k{};
  const int gen = g_generation.load(std::memory_order_relaxed);
  if (seen != gen) {
    k = pick_kernel();
    seen = gen;
  }
  return k;
}

// Integer steps (48 kHz to 16 kHz is step 3): every output has phase 0 and
// base S * i, so output j of a chunk is sum_k h[k] * x[S * j + k]. With the
// input split into S interleaved rows, x[S * j + k] for consecutive j lies
// side by side in row k % S, and each tap becomes one broadcast
// multiply-add over many outputs. The products and their order per output
// are those of `output_at`.
constexpr std::size_t kChunk = 512;
constexpr unsigned kMaxIntegerStep = 48;  // 768 kHz to 16 kHz

// Row r of `rows` (stride `stride`) gets x[S * q + r] for every index up to
// `last`.
void deinterleave(const float* x, unsigned S, std::size_t last, float* rows, std::size_t stride) {
  for (std::size_t at = 0, q = 0; at <= last; ++q)
    for (unsigned r = 0; r < S && at <= last; ++r, ++at) rows[r * stride + q] = x[at];
}

void integer_chunk_scalar(const float* h, const float* x, unsigned S, std::size_t m, float* out,
                          float*, std::size_t) {
  for (std::size_t j = 0; j < m; ++j) {
    float y = -0.0f;
    for (int k = 0; k < kTaps; ++k) y += h[k] * x[S * j + static_cast<std::size_t>(k)];
    out[j] = y;
  }
}

#ifdef TALVIO_RESAMPLE_X86
__attribute__((target("avx2"))) void integer_chunk_avx2(const float* h, const float* x, unsigned S,
                                                        std::size_t m, float* out, float* rows,
                                                        std::size_t stride) {
  deinterleave(x, S, S * (m - 1) + kTaps - 1, rows, stride);
  std::size_t off[kTaps];
  for (int k = 0; k < kTaps; ++k)
    off[k] = (static_cast<unsigned>(k) % S) * stride + static_cast<unsigned>(k) / S;
  std::size_t j = 0;
  for (; j + 32 <= m; j += 32) {
    __m256 a0 = _mm256_set1_ps(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (int k = 0; k < kTaps; ++k) {
      const __m256 hk = _mm256_broadcast_ss(h + k);
      const float* d = rows + off[k] + j;
      a0 = _mm256_add_ps(a0, _mm256_mul_ps(hk, _mm256_loadu_ps(d)));
      a1 = _mm256_add_ps(a1, _mm256_mul_ps(hk, _mm256_loadu_ps(d + 8)));
      a2 = _mm256_add_ps(a2, _mm256_mul_ps(hk, _mm256_loadu_ps(d + 16)));
      a3 = _mm256_add_ps(a3, _mm256_mul_ps(hk, _mm256_loadu_ps(d + 24)));
    }
    _mm256_storeu_ps(out + j, a0);
    _mm256_storeu_ps(out + j + 8, a1);
    _mm256_storeu_ps(out + j + 16, a2);
    _mm256_storeu_ps(out + j + 24, a3);
  }
  for (; j + 8 <= m; j += 8) {
    __m256 a = _mm256_set1_ps(-0.0f);
    for (int k = 0; k < kTaps; ++k)
      a = _mm256_add_ps(a, _mm256_mul_ps(_mm256_broadcast_ss(h + k), _mm256_loadu_ps(rows + off[k] + j)));
    _mm256_storeu_ps(out + j, a);
  }
  if (j < m) integer_chunk_scalar(h, x + S * j, S, m - j, out + j, nullptr, 0);
}
#endif

using IntegerChunk = void (*)(const float*, const float*, unsigned, std::size_t, float*, float*,
                              std::size_t);

IntegerChunk pick_integer_chunk() {
#ifdef TALVIO_RESAMPLE_X86
  if (use_avx2()) return integer_chunk_avx2;
#endif
  return integer_chunk_scalar;
}

// Computes the outputs from i on whose inputs are all present, for an
// integer step; returns the next output index.
std::uint64_t run_integer_step(const float* table, unsigned S, const float* buf,
                               std::uint64_t offset, std::uint64_t total_in, std::uint64_t out_total,
                               std::uint64_t i, std::vector<float>& out) {
  const IntegerChunk chunk = pick_integer_chunk();
  // Full outputs: S * i - 15 >= offset, and S * i + 16 < total_in.
  if (total_in < static_cast<std::uint64_t>(kAfter) + 1) return i;
  std::uint64_t hi = (total_in - kAfter - 1) / S + 1;
  hi = std::min(hi, out_total);
  if (i >= hi || S * i < offset + kBefore) return i;
  const std::size_t stride = kChunk + kTaps;
  thread_local std::vector<float> rows;
  rows.resize(static_cast<std::size_t>(S) * stride);
  while (i < hi) {
    const auto m = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, hi - i));
    const std::size_t at = out.size();
    out.resize(at + m);
    chunk(table, buf + (S * i - kBefore - offset), S, m, out.data() + at, rows.data(), stride);
    i += m;
  }
  return i;
}

constexpr int kMaxBlock = 16;

// Computes outputs from `next_out` on over the input samples offset ..
// total_in - 1 held at `buf`; returns the base of the output at which it
// stopped.
std::int64_t run(const float* table, double step, double ratio, const float* buf,
                 std::uint64_t offset, std::uint64_t total_in, bool final,
                 std::uint64_t& next_out, std::vector<float>& out) {
  const std::uint64_t out_total = to_count(static_cast<double>(total_in) * ratio);
  const Kernel kern = kernel();
  const std::uint64_t first_full = offset + kBefore;  // least base with all inputs present
  std::uint64_t i = next_out;
  // Exact integer steps with positions far below 2^52 (always, in practice)
  // take the chunked path for the outputs whose inputs are all present.
  if (resampler_paths() != ResamplerPaths::Scalar && step >= 1.0 && step <= kMaxIntegerStep && std::floor(step) == step &&
      static_cast<double>(out_total) * step < 4503599627370496.0) {
    i = run_integer_step(table, static_cast<unsigned>(step), buf, offset, total_in, out_total, i, out);
  }
  Position blk[kMaxBlock];
  const float* rows[kMaxBlock];
  int phases[kMaxBlock];
  for (;;) {
    if (kern.fn != nullptr && out_total > i && out_total - i >= static_cast<std::uint64_t>(kern.width)) {
      bool full = true;
      for (int j = 0; j < kern.width; ++j) {
        blk[j] = position_of(i + static_cast<std::uint64_t>(j), step);
        const std::int64_t b = blk[j].base;
        if (b < static_cast<std::int64_t>(kBefore) || static_cast<std::uint64_t>(b) < first_full ||
            static_cast<std::uint64_t>(b) + kAfter >= total_in) {
          full = false;
          break;
        }
      }
      if (full) {
        for (int j = 0; j < kern.width; ++j) {
          rows[j] = buf + (static_cast<std::uint64_t>(blk[j].base) - kBefore - offset);
          phases[j] = blk[j].phase;
        }
        const std::size_t at = out.size();
        out.resize(at + static_cast<std::size_t>(kern.width));
        kern.fn(table, rows, phases, out.data() + at);
        i += static_cast<std::uint64_t>(kern.width);
        continue;
      }
    }
    const Position p = position_of(i, step);
    if (i >= out_total) break;
    if (!final && p.base + kAfter >= 0 &&
        static_cast<std::uint64_t>(p.base + kAfter) >= total_in)
      break;
    out.push_back(output_at(table, buf, offset, total_in, p));
    ++i;
  }
  next_out = i;
  return position_of(i, step).base;
}

}  // namespace

void set_resampler_paths(ResamplerPaths paths) {
  g_paths.store(paths);
  g_generation.fetch_add(1);
}

namespace {
thread_local std::uint64_t t_tables_built = 0;
}  // namespace

std::uint64_t sinc_tables_built_on_this_thread() { return t_tables_built; }

std::vector<float> sinc_table(double ratio) {
  ++t_tables_built;
  const double pi = std::numbers::pi;
  const double c = std::min(ratio, 1.0) * 0.9;
  std::vector<float> table(static_cast<std::size_t>(kResamplerPhases) * kTaps);
  double h[kTaps];
  for (int p = 0; p < kResamplerPhases; ++p) {
    const double f = p * 0.00390625;
    for (int k = 0; k < kTaps; ++k) {
      const double t = (k - kBefore) - f;
      double s;
      if (std::abs(c * t) < 1e-12) {
        s = c;
      } else {
        const double x = pi * c * t;
        s = c * std::sin(x) / x;
      }
      const double u = t * 0.0625;
      double w;
      if (std::abs(u) >= 1.0) {
        w = 0.0;
      } else {
        w = 0.42 + 0.5 * std::cos(pi * u) + 0.08 * std::cos(2.0 * pi * u);
      }
      h[k] = s * w;
    }
    double sum = 0.0;
    for (int k = 0; k < kTaps; ++k) sum += h[k];
    for (int k = 0; k < kTaps; ++k)
      table[static_cast<std::size_t>(p) * kTaps + k] = static_cast<float>(h[k] / sum);
  }
  return table;
}

Resampler resampler_new(std::uint32_t input_rate, std::uint32_t output_rate) {
  Resampler r;
  if (input_rate == 0 || output_rate == 0 || input_rate == output_rate) return r;
  r.active = true;
  r.ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  r.step = 1.0 / r.ratio;
  r.table = sinc_table(r.ratio);
  return r;
}

std::vector<float> resampler_process(Resampler& r, bool final) {
  std::vector<float> out;
  if (!r.active) return out;
  const std::int64_t stop_base = run(r.table.data(), r.step, r.ratio, r.buffer.data(), r.offset,
                                     r.total_in, final, r.next_out, out);
  // Keep only what the next output can still use.
  const std::uint64_t keep =
      stop_base > kBefore ? static_cast<std::uint64_t>(stop_base - kBefore) : 0;
  if (keep > r.offset) {
    const std::uint64_t drop = std::min<std::uint64_t>(keep - r.offset, r.buffer.size());
    r.buffer.erase(r.buffer.begin(), r.buffer.begin() + static_cast<std::ptrdiff_t>(drop));
    r.offset += drop;
  }
  return out;
}

std::vector<float> resampler_push(Resampler& r, std::span<const float> block) {
  if (!r.active) return std::vector<float>(block.begin(), block.end());
  r.buffer.insert(r.buffer.end(), block.begin(), block.end());
  r.total_in += block.size();
  return resampler_process(r, false);
}

std::vector<float> resampler_flush(Resampler& r) {
  if (!r.active) return {};
  return resampler_process(r, true);
}

void resampler_restart(Resampler& r) {
  // The buffer keeps its room: the next stream fills it again.
  r.buffer.clear();
  r.offset = 0;
  r.total_in = 0;
  r.next_out = 0;
}

namespace {

bool passes_through(std::size_t count, std::uint32_t input_rate, std::uint32_t output_rate) {
  return count == 0 || input_rate == 0 || output_rate == 0 || input_rate == output_rate;
}

// The same computation as one push and a flush, but reading the input in
// place instead of copying it into the stream buffer.
std::vector<float> resample_with(const std::vector<float>& table, std::span<const float> samples,
                                 std::uint32_t input_rate, std::uint32_t output_rate) {
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  const double step = 1.0 / ratio;
  std::vector<float> out;
  out.reserve(static_cast<std::size_t>(to_count(static_cast<double>(samples.size()) * ratio)));
  advise_large_buffer(out.data(), out.capacity() * sizeof(float));
  std::uint64_t next_out = 0;
  run(table.data(), step, ratio, samples.data(), 0, samples.size(), false, next_out, out);
  run(table.data(), step, ratio, samples.data(), 0, samples.size(), true, next_out, out);
  return out;
}

}  // namespace

std::vector<float> resample(std::span<const float> samples, std::uint32_t input_rate,
                            std::uint32_t output_rate) {
  if (passes_through(samples.size(), input_rate, output_rate))
    return std::vector<float>(samples.begin(), samples.end());
  const double ratio = static_cast<double>(output_rate) / static_cast<double>(input_rate);
  return resample_with(sinc_table(ratio), samples, input_rate, output_rate);
}

ClipResampler::ClipResampler(std::uint32_t input_rate, std::uint32_t output_rate)
    : input_rate_(input_rate), output_rate_(output_rate) {
  if (!passes_through(1, input_rate, output_rate))
    table_ = sinc_table(static_cast<double>(output_rate) / static_cast<double>(input_rate));
}

std::vector<float> ClipResampler::convert(std::span<const float> samples) const {
  if (passes_through(samples.size(), input_rate_, output_rate_))
    return std::vector<float>(samples.begin(), samples.end());
  return resample_with(table_, samples, input_rate_, output_rate_);
}

}  // namespace talvio
