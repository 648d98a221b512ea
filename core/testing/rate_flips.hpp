// ADTS (bare AAC) streams whose rate changes from one frame to the next,
// made with ffmpeg at test time: two streams of the same sound at two rates,
// their frames interleaved. Every ADTS frame carries its own rate, so the
// decoder hands out frames alternating in rate, as some broadcast captures
// and carelessly joined files do.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvio::testing {

// The frames of an ADTS stream, each with its header (whose 13-bit length
// counts the header too); empty when the bytes are not a whole ADTS stream.
inline std::vector<std::string_view> adts_frames(std::string_view bytes) {
  std::vector<std::string_view> frames;
  std::size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < 7) return {};
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(bytes[at + i]); };
    if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) return {};
    const std::size_t length = ((b(3) & 0x03u) << 11) | (b(4) << 3) | (b(5) >> 5);
    if (length < 7 || length > bytes.size() - at) return {};
    frames.push_back(bytes.substr(at, length));
    at += length;
  }
  return frames;
}

// `frames` ADTS frames of mono sound, alternating between `rate_a` (the
// first) and `rate_b`. With `tone` a 440 Hz tone with noise in it (so that
// every output sample depends on its inputs), else silence at the lowest
// bitrate (about 11 bytes a frame). None when ffmpeg failed.
inline std::optional<std::string> rate_flip_adts(std::size_t frames, std::uint32_t rate_a, std::uint32_t rate_b,
                                                 bool tone, const std::filesystem::path& scratch_dir) {
  std::string streams[2];
  const std::uint32_t rates[2] = {rate_a, rate_b};
  const std::size_t per_rate = frames / 2 + 2;
  for (int k = 0; k < 2; ++k) {
    const std::filesystem::path out = scratch_dir / ("flip-" + std::to_string(rates[k]) + ".aac");
    const std::string seconds = std::to_string(static_cast<double>(per_rate) * 1024.0 / rates[k] + 0.1);
    const std::string source =
        tone ? "aevalsrc=0.4*sin(2*PI*440*t)+0.3*(random(0)-0.5):s=" + std::to_string(rates[k]) + ":d=" + seconds
             : "anullsrc=r=" + std::to_string(rates[k]) + ":cl=mono";
    const std::string command = "ffmpeg -nostdin -y -loglevel error -f lavfi -i '" + source + "' -t " + seconds +
                                " -ac 1 -c:a aac -b:a " + (tone ? "64k" : "8k") + " -f adts '" + out.string() +
                                "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) return std::nullopt;
    std::ifstream in(out, std::ios::binary);
    streams[k].assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    std::filesystem::remove(out);
  }
  const std::vector<std::string_view> a = adts_frames(streams[0]);
  const std::vector<std::string_view> b = adts_frames(streams[1]);
  if (a.size() < per_rate - 1 || b.size() < per_rate - 1) return std::nullopt;
  std::string flips;
  for (std::size_t i = 0; i < frames; ++i) {
    const std::string_view frame = i % 2 == 0 ? a[i / 2] : b[i / 2];
    flips.append(frame.data(), frame.size());
  }
  return flips;
}

}  // namespace talvio::testing
