// FLAC files of silence at high rates, made with ffmpeg at test time: a few
// KB that decode to hours of samples. With `declared` false the file is
// written as a stream (no seeking back), so its header gives no length and
// only decoding finds out how long it is; `relabel_flac_length` makes a
// short file claim another length. And the peak memory of this process, to
// show what decoding one of them held.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>

namespace talvio::testing {

// Silence at `rate` for `seconds`, in large frames at the lowest effort
// (encoding hours of samples takes seconds); none when ffmpeg failed.
inline std::optional<std::string> silent_flac(std::uint32_t rate, double seconds, bool declared,
                                              const std::filesystem::path& scratch) {
  const std::string out = scratch.string();
  const std::string command = "ffmpeg -nostdin -y -loglevel error -f lavfi -i 'anullsrc=r=" + std::to_string(rate) +
                              ":cl=mono:nb_samples=16384' -t " + std::to_string(seconds) +
                              " -c:a flac -compression_level 0 -frame_size 16384 -f flac " +
                              (declared ? "'" + out + "'" : "pipe:1 > '" + out + "'") + " 2>/dev/null";
  if (std::system(command.c_str()) != 0) return std::nullopt;
  std::ifstream in(scratch, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove(scratch);
  return bytes;
}

// The FLAC's stream header made to say it holds `samples` samples (the 36
// bits after rate, channels and sample size); false when these bytes do not
// start with a stream header.
inline bool relabel_flac_length(std::string& flac, std::uint64_t samples) {
  if (flac.size() < 42 || flac.compare(0, 4, "fLaC") != 0 || (flac[4] & 0x7F) != 0) return false;
  // Bytes 18..25: 20 bits rate, 3 bits channels, 5 bits sample size, 36 bits length.
  std::uint64_t word = 0;
  for (int i = 0; i < 8; ++i) word = (word << 8) | static_cast<unsigned char>(flac[18 + i]);
  word = (word & ~((std::uint64_t{1} << 36) - 1)) | (samples & ((std::uint64_t{1} << 36) - 1));
  for (int i = 7; i >= 0; --i) {
    flac[18 + i] = static_cast<char>(word & 0xFF);
    word >>= 8;
  }
  return true;
}

// The highest resident memory of this process since the last reset, in
// bytes; none where the system does not tell.
inline std::optional<std::uint64_t> peak_resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) != 0) continue;
    std::istringstream fields(line.substr(6));
    std::uint64_t kb = 0;
    if (fields >> kb) return kb * 1024;
  }
  return std::nullopt;
}

// Makes the peak the present resident memory, so that the next peak is what
// comes after; false where the system does not allow it.
inline bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// What the process held at most while `work` ran, above what it held
// before; none where the system does not tell.
template <class Work>
std::optional<std::uint64_t> peak_growth_during(Work&& work) {
  if (!reset_peak_resident()) {
    work();
    return std::nullopt;
  }
  const auto before = peak_resident_bytes();
  work();
  const auto after = peak_resident_bytes();
  if (!before || !after) return std::nullopt;
  return *after > *before ? *after - *before : 0;
}

}  // namespace talvio::testing
