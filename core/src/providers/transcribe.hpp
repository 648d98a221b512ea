// The one entry point that turns one part of a recording into text, for
// every speech-to-text service.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "providers/http.hpp"
#include "providers/provider.hpp"
#include "providers/provider_error.hpp"
#include "providers/transcription.hpp"

namespace talvio {

// The transcript of one part from `provider`, with the key of its key group.
// OpenAI's text is returned untouched; Mistral's, ElevenLabs' and Google's
// are trimmed and may be empty; Gemini's empty text is NoTranscript.
boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_audio(TranscriptionRequest request,
                                                                            const ProviderAccess& access,
                                                                            std::string key, SttProvider provider);

}  // namespace talvio
