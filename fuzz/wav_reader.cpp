// The WAV reader of held and kept recordings on any bytes.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "audio/split.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto clip = talvio::read_wav(std::string_view(reinterpret_cast<const char*>(data), size));
  if (clip && clip->samples.size() > size) __builtin_trap();  // two bytes make one sample
  return 0;
}
