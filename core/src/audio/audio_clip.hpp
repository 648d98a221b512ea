// The program's sound: mono 32-bit float samples (nominally -1..1) with
// their rate.
#pragma once

#include <cstdint>
#include <vector>

namespace talvio {

struct AudioClip {
  std::vector<float> samples;
  std::uint32_t rate = 0;
  bool operator==(const AudioClip&) const = default;
};

// Every recording that is held, kept, uploaded or streamed is at this rate.
inline constexpr std::uint32_t TARGET_SAMPLE_RATE = 16000;

}  // namespace talvio
