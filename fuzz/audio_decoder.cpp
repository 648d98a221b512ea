// The audio file decoder on any bytes; the first byte picks the file name's
// extension, which the decoder weighs as a hint.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto& extensions = talvio::AUDIO_FILE_EXTENSIONS;
  const std::string_view extension = extensions[data[0] % extensions.size()];
  auto decoded = talvio::decode_audio_bytes(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1),
                                            extension);
  if (!decoded.ok()) (void)decoded.error().message();
  return 0;
}
