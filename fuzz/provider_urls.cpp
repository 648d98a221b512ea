// The provider addresses of the environment on any text: whatever is
// accepted is https, or plain http to this machine.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "providers/http.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvio;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const ProviderUrls defaults = default_provider_urls();
  auto urls = provider_urls_from_json(defaults, text);
  if (!urls.ok()) return 0;
  for (const std::string* url : {&urls->openai, &urls->gemini, &urls->mistral, &urls->google_speech,
                                 &urls->google_tts, &urls->elevenlabs, &urls->anthropic}) {
    if (!check_provider_url(*url).ok()) __builtin_trap();
  }
  (void)provider_urls_notice(defaults, *urls);
  return 0;
}
