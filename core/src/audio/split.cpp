/*
 * Converts between float samples and 16-bit mono WAV bytes, and cuts long sound into parts at its
 * quietest spots. One header builder serves both the writing and the check for bytes written here,
 * which rebuilds the header and compares it, so the two cannot drift apart. Reading walks the
 * chunks instead, and so accepts other layouts than the writer's. The cutting and the question
 * whether sound fits one part share one length bound. Nothing keeps state between calls.
 */
#include "audio/split.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/resample.hpp"

namespace talvio {

namespace {

void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}
void put_u16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}
// The cast to unsigned char keeps a byte of 0x80 or more from being sign-extended into the higher
// bits. Callers check beforehand that the four bytes exist.
std::uint32_t get_u32(std::string_view b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::uint16_t get_u16(std::string_view b, std::size_t at) {
  return static_cast<std::uint16_t>(static_cast<unsigned char>(b[at]) |
                                    (static_cast<unsigned char>(b[at + 1]) << 8));
}

// 1.0 gives 32767 and -1.0 gives -32767, so -32768 never comes out; 0.5 gives 16383.5, rounded to
// 16384. NaN needs its own test, since clamp lets it through and converting it to an integer is
// undefined.
std::int16_t to_pcm16(float x) {
  if (std::isnan(x)) return 0;
  const float v = std::round(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
  return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}

// Truncating double-to-count conversion: 0 for negative or NaN, saturating.
std::uint64_t to_count(double v) {
  if (!(v > 0.0)) return 0;
  // The bound is 2^64, the first double past the range: casting it or anything larger would be
  // undefined.
  if (v >= 18446744073709551616.0) return UINT64_MAX;
  return static_cast<std::uint64_t>(v);
}

std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace

namespace {

// The 44-byte header write_wav puts before `count` samples.
void put_header(std::string& out, std::uint64_t count, std::uint32_t rate) {
  const std::uint32_t data_size =
      count > 0x7FFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(2 * count);
  // 36 is what follows the first 8 bytes of the 44-byte header. Summed in 64 bits, since the total
  // can overflow even where the data size fits.
  const std::uint64_t riff = static_cast<std::uint64_t>(data_size) + 36;
  out += "RIFF";
  put_u32(out, riff > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<std::uint32_t>(riff));
  out += "WAVEfmt ";
  put_u32(out, 16);
  put_u16(out, 1);
  put_u16(out, 1);
  put_u32(out, rate);
  put_u32(out, rate * 2u);  // wraps like the 32-bit field it fills
  put_u16(out, 2);
  put_u16(out, 16);
  out += "data";
  put_u32(out, data_size);
}

}  // namespace

std::string wav_header(std::uint64_t count, std::uint32_t rate) {
  std::string out;
  put_header(out, count, rate);
  return out;
}

void put_pcm16(std::span<const float> samples, char* p) {
  for (float x : samples) {
    const auto v = static_cast<std::uint16_t>(to_pcm16(x));
    *p++ = static_cast<char>(v & 0xFF);
    *p++ = static_cast<char>(v >> 8);
  }
}

std::string write_wav(std::span<const float> samples, std::uint32_t rate) {
  std::string out;
  out.reserve(44 + 2 * samples.size());
  put_header(out, samples.size(), rate);
  const std::size_t at = out.size();
  // put_pcm16 writes through a bare pointer, so the bytes must exist first.
  out.resize(at + 2 * samples.size());
  put_pcm16(samples, out.data() + at);
  return out;
}

std::vector<float> pcm16_to_f32(std::string_view bytes) {
  std::vector<float> out(bytes.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = static_cast<float>(static_cast<std::int16_t>(get_u16(bytes, 2 * i))) / 32767.0f;
  return out;
}

std::optional<AudioClip> read_wav(std::string_view b) {
  if (b.size() < 20 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return std::nullopt;
  struct Format {
    std::uint16_t tag, channels, bits;
    std::uint32_t rate;
  };
  std::optional<Format> fmt;
  std::size_t at = 12;
  for (;;) {
    if (b.size() < 8 || at > b.size() - 8) return std::nullopt;
    const std::string_view id = b.substr(at, 4);
    const std::uint32_t size = get_u32(b, at + 4);
    const std::size_t body = at + 8;
    // A declared size past the end is cut to the bytes present, so a truncated file still yields
    // its samples.
    const std::size_t body_end = static_cast<std::size_t>(
        std::min<std::uint64_t>(static_cast<std::uint64_t>(body) + size, b.size()));
    if (id == "fmt " && body_end - body >= 16) {
      fmt = Format{get_u16(b, body), get_u16(b, body + 2), get_u16(b, body + 14),
                   get_u32(b, body + 4)};
    } else if (id == "data") {
      if (!fmt || fmt->tag != 1 || fmt->channels != 1 || fmt->bits != 16) return std::nullopt;
      std::size_t len = body_end - body;
      len -= len % 2;
      return AudioClip{pcm16_to_f32(b.substr(body, len)), fmt->rate};
    }
    // Chunks are padded to even length: a body at 20 of size 5 puts the next chunk at 26.
    const std::uint64_t next = static_cast<std::uint64_t>(body) + size + (size % 2);
    if (next >= b.size()) return std::nullopt;
    at = static_cast<std::size_t>(next);
  }
}

std::string encode_recording(const AudioClip& clip) {
  const std::vector<float> at_target = resample(clip.samples, clip.rate, TARGET_SAMPLE_RATE);
  return write_wav(at_target, TARGET_SAMPLE_RATE);
}

std::optional<std::uint64_t> own_wav_samples(std::string_view bytes, std::uint32_t rate) {
  if (bytes.size() < 44 || (bytes.size() - 44) % 2 != 0) return std::nullopt;
  const std::uint64_t count = (bytes.size() - 44) / 2;
  // Beyond this count the header holds the same saturated size for every length and proves
  // nothing.
  if (count > 0x7FFFFFFFull) return std::nullopt;
  std::string header;
  put_header(header, count, rate);
  if (bytes.substr(0, 44) != header) return std::nullopt;
  // -32768 is the one value that reads back as another (-32767): bytes
  // holding it are not what writing their samples gives.
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + 44);
  bool lowest = false;
  for (std::uint64_t i = 0; i < count; ++i) lowest |= (p[2 * i] == 0x00) & (p[2 * i + 1] == 0x80);
  if (lowest) return std::nullopt;
  return count;
}

namespace {

// Never 0, as a zero rate counts as 1 and the limit as at least one second; split_audio needs that
// to advance.
std::uint64_t longest_part(std::uint32_t rate, double limit) {
  const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
  return to_count(std::fmax(limit, 1.0) * r);  // fmax: a NaN limit counts as 1 s
}

}  // namespace

// The same test split_audio's loop makes with `start` at 0, so both agree.
bool fits_one_part(std::uint64_t count, std::uint32_t rate, double limit_seconds) {
  return count <= longest_part(rate, limit_seconds);
}

std::vector<AudioPart> split_audio(std::span<const float> samples, std::uint32_t rate,
                                   double limit) {
  const std::uint64_t n = samples.size();
  const double r = rate == 0 ? 1.0 : static_cast<double>(rate);
  const std::uint64_t r_count = rate == 0 ? 1 : rate;
  const std::uint64_t longest = longest_part(rate, limit);
  // The search reaches back half the limit, at most 3 s: at 16000 Hz a limit of 30 gives 48000
  // samples, a limit of 4 gives 32000.
  const std::uint64_t stretch = to_count(std::fmin(limit * 0.5, 3.0) * r);
  const std::uint64_t window = std::max<std::uint64_t>(to_count(0.02 * r), 1);
  const std::uint64_t half = window / 2;
  std::vector<AudioPart> parts;
  std::uint64_t start = 0;
  while (n - start > longest) {
    // Leaves at least one second for the last part: at 16000 Hz with `longest` 480000 and 490000
    // samples, `end` is 474000, not 480000.
    const std::uint64_t end = std::min(sat_add(start, longest), n > r_count ? n - r_count : 0);
    const std::uint64_t lo = std::max(stretch > end ? 0 : end - stretch, start + 1);
    std::uint64_t cut = end;
    bool found = false;
    float best = 0.0f;
    for (std::uint64_t w = lo; w <= end && end - w >= window; w += window) {
      float energy = 0.0f;
      for (std::uint64_t s = w; s < w + window; ++s) energy += samples[s] * samples[s];
      // The first window with a non-NaN energy is taken, then only a strictly quieter one, so the
      // earliest of equals wins. If none qualifies, the cut stays at `end`.
      if (!found ? !std::isnan(energy) : energy < best) {
        best = energy;
        cut = w + half;
        found = true;
      }
    }
    cut = std::max(cut, start + 1);
    parts.emplace_back(start, cut);
    start = cut;
  }
  // Runs for empty input too, which gives the single part (0, 0).
  parts.emplace_back(start, n);
  return parts;
}

}  // namespace talvio
