/*
 * Hands a recording part to the client of the chosen service and brings the answers to one form:
 * three clients already yield plain text, the other two an answer whose text is taken out and
 * trimmed here.
 */
#include "providers/transcribe.hpp"

#include "providers/elevenlabs.hpp"
#include "providers/gemini.hpp"
#include "providers/google.hpp"
#include "providers/mistral.hpp"
#include "providers/openai.hpp"
#include "text/unicode.hpp"

namespace talvio {

// The coroutine keeps only a reference to `access`, so the caller must keep it alive until the
// await ends.
boost::asio::awaitable<Result<std::string, ProviderError>> transcribe_audio(TranscriptionRequest request,
                                                                            const ProviderAccess& access,
                                                                            std::string key, SttProvider provider) {
  switch (provider) {
    case SttProvider::OpenAi:
      co_return co_await transcribe_openai(std::move(request), access, std::move(key));
    case SttProvider::Gemini:
      co_return co_await transcribe_gemini(std::move(request), access, std::move(key));
    case SttProvider::Google:
      co_return co_await transcribe_google(std::move(request), access, std::move(key));
    case SttProvider::Mistral: {
      auto answer = co_await transcribe_mistral(std::move(request), access, std::move(key), false);
      if (!answer.ok()) co_return err(std::move(answer).error());
      // Text of nothing but whitespace comes out as an empty success, not as an error.
      co_return std::string(text::trim(answer->text));
    }
    case SttProvider::ElevenLabs: {
      auto answer = co_await transcribe_elevenlabs(std::move(request), access, std::move(key), false);
      if (!answer.ok()) co_return err(std::move(answer).error());
      co_return std::string(text::trim(answer->text));
    }
  }
  // Each case returns, so only a value without a case gets here; flowing off the end without a
  // result would be undefined behaviour.
  co_return err(ProviderError::no_transcript());
}

}  // namespace talvio
