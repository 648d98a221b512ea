// The longest clip one speech part may give, shared by the speech clients
// and given to the decoder, which stops at it.
#pragma once

#include <cstdint>
#include <string>

#include "audio/decode.hpp"
#include "providers/provider_error.hpp"

namespace talvio {

// The longest part (1,500 characters) at the slowest speed is about seven
// minutes; every clip is converted to the playback rate, so its length is
// checked before that allocates.
inline constexpr std::uint32_t SPEECH_CLIP_MAX_SECONDS = 600;

// The highest rate a spoken answer is kept at: the rate playback usually
// runs at. An answer at a higher rate is converted down to it while it is
// decoded, so that ten minutes of it cost what they cost at this rate.
inline constexpr std::uint32_t SPEECH_KEPT_RATE_MAX = 48000;

inline ProviderError speech_clip_too_long() {
  return ProviderError::bad_answer("the audio of one part is longer than the limit of " +
                                   std::to_string(SPEECH_CLIP_MAX_SECONDS / 60) + " minutes");
}

// What the decoder takes of one spoken answer.
inline AnswerLimit speech_answer_limit() {
  return {static_cast<double>(SPEECH_CLIP_MAX_SECONDS), SPEECH_KEPT_RATE_MAX, speech_clip_too_long()};
}

}  // namespace talvio
