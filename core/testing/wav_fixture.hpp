// Small 16-bit mono PCM WAV files for tests, benchmarks and the fake
// provider: the program's readers get real RIFF bytes without a file on disk.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvio::testing {

// The 44-byte header of a mono 16-bit PCM WAV at `rate`, then `pcm`
// (little-endian samples) as its data.
inline std::string pcm16_wav(std::string_view pcm, std::uint32_t rate) {
  std::string w;
  auto u32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto u16 = [&](std::uint16_t v) {
    w.push_back(static_cast<char>(v & 0xFF));
    w.push_back(static_cast<char>(v >> 8));
  };
  const auto bytes = static_cast<std::uint32_t>(pcm.size());
  w += "RIFF";
  u32(36 + bytes);
  w += "WAVEfmt ";
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(rate);
  u32(rate * 2);
  u16(2);
  u16(16);
  w += "data";
  u32(bytes);
  w.append(pcm);
  return w;
}

// `samples` 16-bit samples, each made by `sample(i)`.
template <class Sample>
std::string pcm16_samples(std::uint32_t samples, Sample sample) {
  std::string pcm;
  pcm.reserve(std::size_t{samples} * 2);
  for (std::uint32_t i = 0; i < samples; ++i) {
    const auto v = static_cast<std::uint16_t>(sample(i));
    pcm.push_back(static_cast<char>(v & 0xFF));
    pcm.push_back(static_cast<char>(v >> 8));
  }
  return pcm;
}

// A 500 Hz square wave at 24 kHz (or `rate`) of half-scale-ish amplitude:
// audible, and never silent in a level check.
inline std::string square_wave_wav(std::uint32_t samples, std::uint32_t rate = 24000) {
  return pcm16_wav(pcm16_samples(samples, [](std::uint32_t i) { return (i % 48) < 24 ? 8000 : -8000; }), rate);
}

}  // namespace talvio::testing
