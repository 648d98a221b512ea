// Windowed-sinc sample-rate conversion of mono float sound.
//
// Output sample i stands at input position i * step; it is the sum of 32
// input samples (15 before and 16 after floor(i * step)) weighted by one of
// 256 precomputed phases of a Blackman-windowed sinc. The result is defined
// bit for bit by the scalar sum in tap order (see `resampler_output_at`);
// the fast paths compute the very same float operations, only for several
// outputs at once.
//
// Streaming (`resampler_push` in blocks of any size, then `resampler_flush`)
// gives exactly the samples of one push of the whole stream plus a flush.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace talvio {

inline constexpr int kResamplerTaps = 32;
inline constexpr int kResamplerPhases = 256;

struct Resampler {
  bool active = false;
  double step = 1.0;          // input samples per output sample
  std::vector<float> table;   // kResamplerPhases rows of kResamplerTaps taps
  std::vector<float> buffer;  // input samples offset .. total_in - 1
  double ratio = 1.0;         // output rate / input rate
  std::uint64_t offset = 0;
  std::uint64_t total_in = 0;
  std::uint64_t next_out = 0;
};

// Active when both rates are non-zero and differ, else a pass-through.
Resampler resampler_new(std::uint32_t input_rate, std::uint32_t output_rate);
// The outputs that can be computed now; a pass-through gives the block back.
std::vector<float> resampler_push(Resampler& r, std::span<const float> block);
// The remaining outputs, the input after the last push taken as silence.
std::vector<float> resampler_flush(Resampler& r);
// Starts a new stream on the same filter: what resampler_new gives for the
// same rates, without computing the table again.
void resampler_restart(Resampler& r);
// The shared step behind push (final false) and flush (final true).
std::vector<float> resampler_process(Resampler& r, bool final);

// The whole stream converted (floor(n * ratio) samples); an empty input,
// equal rates or a rate of 0 give a copy.
std::vector<float> resample(std::span<const float> samples, std::uint32_t input_rate,
                            std::uint32_t output_rate);

// Whole clips from one rate to another, the filter table computed once:
// a player converting clip after clip at the same rates keeps one of these
// per rate pair. convert() gives exactly what resample() gives.
class ClipResampler {
 public:
  ClipResampler(std::uint32_t input_rate, std::uint32_t output_rate);
  std::vector<float> convert(std::span<const float> samples) const;

 private:
  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  std::vector<float> table_;  // empty for a pass-through
};

// Which computation paths the resampler may take. All give the same bits;
// tests force the baseline ones to prove it on any machine.
enum class ResamplerPaths { Auto, Baseline, Scalar };
void set_resampler_paths(ResamplerPaths paths);

// The 256 x 32 filter table for a ratio (output rate / input rate).
std::vector<float> sinc_table(double ratio);
// How many tables sinc_table has computed on the calling thread: each costs
// far more than converting a short stretch, so a caller can check that it
// does not build one per stretch.
std::uint64_t sinc_tables_built_on_this_thread();

}  // namespace talvio
