// Streaming resamplers kept ready, one per pair of rates met: sound whose
// rate keeps changing (decoders that hand out frames alternating between
// two rates) starts each stretch on a filter table already computed, instead
// of computing one (about 0.3 ms, against microseconds for the rest of a
// change) at every change. Each stretch still starts from a fresh state, so
// it gives exactly what a new resampler for it would give.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "audio/resample.hpp"

namespace talvio {

class ReadyResamplers {
 public:
  // Real streams change between two or three rates; one cycling through
  // more computes tables again, as it did without this, and never holds
  // more than this many (32 KiB each).
  static constexpr std::size_t kMostPairs = 8;

  // A resampler for a new stream from `input_rate` to `output_rate`, in the
  // state resampler_new gives; valid until the next call.
  Resampler& start(std::uint32_t input_rate, std::uint32_t output_rate) {
    const auto found = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) {
      return e.input_rate == input_rate && e.output_rate == output_rate;
    });
    if (found != entries_.end()) {
      // The most recently used first, so that the one dropped when full is
      // the one unused longest.
      std::rotate(entries_.begin(), found, found + 1);
      resampler_restart(entries_.front().resampler);
      return entries_.front().resampler;
    }
    if (entries_.size() == kMostPairs) entries_.pop_back();
    entries_.insert(entries_.begin(), Entry{input_rate, output_rate, resampler_new(input_rate, output_rate)});
    return entries_.front().resampler;
  }

 private:
  struct Entry {
    std::uint32_t input_rate;
    std::uint32_t output_rate;
    Resampler resampler;
  };
  std::vector<Entry> entries_;  // the most recently started first
};

}  // namespace talvio
