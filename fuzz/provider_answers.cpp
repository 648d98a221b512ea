// What providers answer, on any bytes: the failure classification with its
// message (the key never in it), and the typed reading of success bodies.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "providers/answer.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/mistral.hpp"
#include "providers/openai.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace talvio;
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const std::string key = "sk-\"fuzz\\key";
  for (std::uint16_t status : {400, 401, 403, 404, 429, 500, 503}) {
    const ProviderError error = classify_provider_failure(status, body, key);
    if (error.message().find(key) != std::string::npos) __builtin_trap();
  }
  (void)parse_answer<openai::RawAnswer>(body, key);
  (void)parse_answer<mistral::RawAnswer>(body, key);
  (void)parse_answer<elevenlabs::RawAnswer>(body, key);
  return 0;
}
