// Speaker lines: a list of speech stretches with speaker labels becomes one
// paragraph per turn ("Speaker 1: ..."), with speakers who hardly speak
// folded into the nearest main speaker; a single remaining speaker gives
// plain text without labels.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talvio {

// One stretch of speech of one speaker; times in seconds from the start of
// the whole recording.
struct SpeakerSegment {
  std::string label;
  std::string text;  // untrimmed, as the service gave it
  double start = 0.0;
  double end = 0.0;
  bool operator==(const SpeakerSegment&) const = default;
};

// Least share of the total speaking time that makes a main speaker.
inline constexpr double MAIN_SPEAKER_SHARE = 0.02;

std::string format_speakers(const std::vector<SpeakerSegment>& segments,
                            std::string_view speaker_word);

}  // namespace talvio
