// Base64 (speech audio in providers' JSON answers) on any text: a refusal
// is a value, and what decodes encodes again.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "text/base64.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto bytes = talvio::text::base64_decode_to_string(text);
  if (bytes.ok()) (void)talvio::text::base64_encode(*bytes);
  return 0;
}
