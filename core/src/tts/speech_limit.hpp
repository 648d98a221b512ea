// The longest clip one speech part may give, shared by the speech clients
// and by the decoder that stops at it.
#pragma once

#include <cstdint>
#include <string>

#include "providers/provider_error.hpp"

namespace talvio {

// The longest part (1,500 characters) at the slowest speed is about seven
// minutes; every clip is converted to the playback rate, so its length is
// checked before that allocates.
inline constexpr std::uint32_t SPEECH_CLIP_MAX_SECONDS = 600;

inline ProviderError speech_clip_too_long() {
  return ProviderError::bad_answer("the audio of one part is longer than the limit of " +
                                   std::to_string(SPEECH_CLIP_MAX_SECONDS / 60) + " minutes");
}

}  // namespace talvio
