#include "audio/decode.hpp"

#include "util/large_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <opus/opus.h>
}

#include "audio/ready_resamplers.hpp"
#include "audio/resample.hpp"
#include "audio/sample_blocks.hpp"
#include "audio/split.hpp"
#include "text/utf8.hpp"

namespace talvio {

namespace {

constexpr int kIoBufferSize = 64 * 1024;

// The containers of the audio file kinds (by the names of their demuxers;
// "mov" stands for mp4 and m4a, "matroska" for webm), and the decoders of
// the codecs these carry. Nothing else is opened: probing a crafted file
// must not lead into an image or video decoder, which find_stream_info would
// otherwise open for any stream it finds (a picture inside an MP4, an image
// sequence that merely probes better than the extension).
constexpr const char* kAudioContainers = "wav,w64,aiff,caf,flac,mp3,mov,aac,ogg,matroska";
constexpr const char* kAudioDecoders =
    "pcm_u8,pcm_s8,pcm_s16le,pcm_s16be,pcm_u16le,pcm_u16be,pcm_s24le,pcm_s24be,pcm_u24le,pcm_u24be,"
    "pcm_s32le,pcm_s32be,pcm_u32le,pcm_u32be,pcm_s64le,pcm_s64be,pcm_f16le,pcm_f24le,pcm_f32le,pcm_f32be,"
    "pcm_f64le,pcm_f64be,pcm_alaw,pcm_mulaw,pcm_s8_planar,pcm_s16le_planar,pcm_s16be_planar,pcm_s24le_planar,"
    "pcm_s32le_planar,"
    "adpcm_ms,adpcm_ima_wav,adpcm_ima_qt,adpcm_yamaha,adpcm_swf,g722,g726,g726le,g723_1,g729,gsm,gsm_ms,"
    "libgsm,libgsm_ms,truespeech,mace3,mace6,qdm2,qdmc,ilbc,"
    "mp1,mp1float,mp2,mp2float,mp3,mp3float,aac,aac_fixed,aac_latm,alac,flac,vorbis,libvorbis,opus,libopus,"
    "speex,libspeex,ac3,ac3_fixed,eac3";

bool listed(const char* names, const char* list) { return names != nullptr && av_match_list(names, list, ',') > 0; }
constexpr int kOpusFrame = 5760;  // 120 ms at 48 kHz, the longest Opus frame

std::string av_error_text(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

// A readable, seekable byte source for the AVIOContext.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual int read(std::uint8_t* buf, int size) = 0;     // bytes, AVERROR_EOF, or AVERROR(errno)
  virtual std::int64_t seek(std::int64_t pos) = 0;       // new position or AVERROR
  virtual std::int64_t size() = 0;                       // or AVERROR
};

class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override { ::close(fd_); }
  int read(std::uint8_t* buf, int size) override {
    for (;;) {
      const ssize_t n = ::read(fd_, buf, static_cast<std::size_t>(size));
      if (n > 0) return static_cast<int>(n);
      if (n == 0) return AVERROR_EOF;
      if (errno != EINTR) return AVERROR(errno);
    }
  }
  std::int64_t seek(std::int64_t pos) override {
    const off_t r = ::lseek(fd_, static_cast<off_t>(pos), SEEK_SET);
    return r < 0 ? AVERROR(errno) : static_cast<std::int64_t>(r);
  }
  std::int64_t size() override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return AVERROR(errno);
    return static_cast<std::int64_t>(st.st_size);
  }

 private:
  int fd_;
};

class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::string_view bytes) : bytes_(bytes) {}
  int read(std::uint8_t* buf, int size) override {
    if (pos_ >= bytes_.size()) return AVERROR_EOF;
    const std::size_t n = std::min(static_cast<std::size_t>(size), bytes_.size() - pos_);
    std::memcpy(buf, bytes_.data() + pos_, n);
    pos_ += n;
    return static_cast<int>(n);
  }
  std::int64_t seek(std::int64_t pos) override {
    if (pos < 0) return AVERROR(EINVAL);
    pos_ = static_cast<std::size_t>(pos);
    return pos;
  }
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

int read_cb(void* opaque, std::uint8_t* buf, int size) {
  return static_cast<ByteSource*>(opaque)->read(buf, size);
}

std::int64_t seek_cb(void* opaque, std::int64_t offset, int whence) {
  auto* src = static_cast<ByteSource*>(opaque);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return src->size();
  if (whence == SEEK_SET) return src->seek(offset);
  if (whence == SEEK_END) {
    const std::int64_t size = src->size();
    return size < 0 ? size : src->seek(size + offset);
  }
  return AVERROR(EINVAL);  // FFmpeg resolves SEEK_CUR itself
}

struct IoDeleter {
  void operator()(AVIOContext* io) const {
    if (io == nullptr) return;
    av_freep(&io->buffer);
    avio_context_free(&io);
  }
};
struct FormatDeleter {
  void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};
struct CodecDeleter {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketDeleter {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct OpusDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

// Interleaved samples to mono: the sum in float, in channel order, over the
// count; a last incomplete frame over the samples it has.
void append_mono(const std::vector<float>& interleaved, std::size_t n, int channels,
                 std::vector<float>& out) {
  const auto ch = static_cast<std::size_t>(channels < 1 ? 1 : channels);
  const std::size_t at = out.size();
  if (ch == 1) {
    out.resize(at + n);
    std::memcpy(out.data() + at, interleaved.data(), n * sizeof(float));
    return;
  }
  const std::size_t frames = (n + ch - 1) / ch;
  out.resize(at + frames);
  float* dst = out.data() + at;
  const float* src = interleaved.data();
  const std::size_t whole = n / ch;
  const auto count = static_cast<float>(ch);
  for (std::size_t k = 0; k < whole; ++k) {
    float sum = 0.0f;
    for (std::size_t c = 0; c < ch; ++c) sum += src[k * ch + c];
    dst[k] = sum / count;
  }
  if (whole < frames) {
    const std::size_t len = n - whole * ch;
    float sum = 0.0f;
    for (std::size_t c = 0; c < len; ++c) sum += src[whole * ch + c];
    dst[whole] = sum / static_cast<float>(len);
  }
}

// Sample conversions to float, one per stored type.
inline float to_float(std::uint8_t v) { return static_cast<float>(static_cast<int>(v) - 128) * (1.0f / 128.0f); }
inline float to_float(std::int16_t v) { return static_cast<float>(v) * (1.0f / 32768.0f); }
inline float to_float(std::int32_t v) { return static_cast<float>(v) * (1.0f / 2147483648.0f); }
inline float to_float(std::int64_t v) {
  return static_cast<float>(static_cast<double>(v) / 9223372036854775808.0);
}
inline float to_float(float v) { return v; }
inline float to_float(double v) { return static_cast<float>(v); }

template <class T>
void convert(const AVFrame* frame, bool planar, std::size_t frames, std::size_t ch, float* dst) {
  if (planar) {
    for (std::size_t c = 0; c < ch; ++c) {
      const T* plane = reinterpret_cast<const T*>(frame->extended_data[c]);
      for (std::size_t i = 0; i < frames; ++i) dst[i * ch + c] = to_float(plane[i]);
    }
  } else {
    // In groups of eight the compiler converts several samples per
    // instruction (the decoder's buffer and ours never overlap).
    const T* __restrict data = reinterpret_cast<const T*>(frame->extended_data[0]);
    float* __restrict out = dst;
    const std::size_t count = frames * ch;
    std::size_t i = 0;
    for (; i + 8 <= count; i += 8)
      for (std::size_t k = 0; k < 8; ++k) out[i + k] = to_float(data[i + k]);
    for (; i < count; ++i) out[i] = to_float(data[i]);
  }
}

// The decoded frame as interleaved floats in `scratch` (resized to its
// sample count); gives the number of samples.
std::size_t frame_to_interleaved(const AVFrame* frame, int channels, std::vector<float>& scratch) {
  const auto fmt = static_cast<AVSampleFormat>(frame->format);
  const auto frames = static_cast<std::size_t>(frame->nb_samples);
  const auto ch = static_cast<std::size_t>(channels);
  scratch.resize(frames * ch);
  const bool planar = av_sample_fmt_is_planar(fmt) != 0;
  float* dst = scratch.data();
  switch (av_get_packed_sample_fmt(fmt)) {
    case AV_SAMPLE_FMT_U8: convert<std::uint8_t>(frame, planar, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S16: convert<std::int16_t>(frame, planar, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S32: convert<std::int32_t>(frame, planar, frames, ch, dst); break;
    case AV_SAMPLE_FMT_S64: convert<std::int64_t>(frame, planar, frames, ch, dst); break;
    case AV_SAMPLE_FMT_FLT: convert<float>(frame, planar, frames, ch, dst); break;
    case AV_SAMPLE_FMT_DBL: convert<double>(frame, planar, frames, ch, dst); break;
    default: std::fill(scratch.begin(), scratch.end(), 0.0f); break;
  }
  return frames * ch;
}

// A stream is audio the decoding layer can name.
bool is_audio(const AVStream* s) {
  return s->codecpar->codec_type == AVMEDIA_TYPE_AUDIO && s->codecpar->codec_id != AV_CODEC_ID_NONE;
}

// An audio track the sound can be taken from: one the decoding layer can
// name with a rate (Opus is always decoded at 48 kHz, whatever the track
// says). A track declaring 0 Hz has no length to bound it by; beside a good
// one it is a leftover of some tool, not the sound.
bool usable_audio(const AVStream* s) {
  return is_audio(s) && (s->codecpar->codec_id == AV_CODEC_ID_OPUS || s->codecpar->sample_rate > 0);
}

// The usable track flagged as default, else the first usable one; none
// (the file has no sound, or none with a rate) is no audio.
std::optional<int> default_audio_track(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (usable_audio(fmt->streams[i]) && (fmt->streams[i]->disposition & AV_DISPOSITION_DEFAULT))
      return static_cast<int>(i);
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (usable_audio(fmt->streams[i])) return static_cast<int>(i);
  return std::nullopt;
}

// The end of the container: no further packet, or a read that ran into the
// end of the data (a file cut off in the middle).
bool is_end(int code) { return code == AVERROR_EOF; }

// A rate the sound cannot be taken at: none (0 Hz, which some containers
// write when they know no rate) is no audio; a few KB at 1 Hz would become
// hours when converted, and rates past any format's are broken labels.
std::optional<DecodeError> refused_rate(int rate) {
  if (rate <= 0) return DecodeError::no_audio();
  if (rate >= MIN_AUDIO_SAMPLE_RATE && rate <= MAX_AUDIO_SAMPLE_RATE) return std::nullopt;
  return DecodeError::unsupported("a sample rate of " + std::to_string(rate) + " Hz is not supported");
}

// The length the container declares, when it declares one.
double declared_seconds(const AVFormatContext* fmt, const AVStream* stream) {
  if (stream->duration > 0 && stream->time_base.den > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  if (fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  return 0.0;
}

// The most samples `seconds` of sound at `rate` may have.
std::uint64_t samples_in(double seconds, std::uint32_t rate) {
  const double n = seconds * static_cast<double>(rate);
  if (!(n > 0.0)) return 0;
  return n >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(n);
}

// A length limit in words: "4 hours", "10 minutes", "90 seconds", "1.5 seconds".
std::string length_words(double seconds) {
  const auto counted = [](std::uint64_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
  };
  if (!(seconds >= 0.0 && seconds < 1e15)) return "its limit";
  const auto whole = static_cast<std::uint64_t>(seconds);
  if (static_cast<double>(whole) != seconds) {
    char text[32];
    const auto end = std::to_chars(text, text + sizeof text, seconds).ptr;
    return std::string(text, end) + " seconds";
  }
  if (whole > 0 && whole % 3600 == 0) return counted(whole / 3600, "hour");
  if (whole > 0 && whole % 60 == 0) return counted(whole / 60, "minute");
  return counted(whole, "second");
}

// Where decoded sound goes, one decoded packet at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  // Called once before anything is decoded, with the length the container
  // declares (0 when it declares none) at the track's rate; a refusal ends
  // the decoding there.
  virtual std::optional<DecodeError> expect(double seconds, std::uint32_t rate) = 0;
  // `n` interleaved samples of `channels` channels at `rate` (never 0); a
  // refusal ends the decoding before they are held.
  virtual std::optional<DecodeError> take(const std::vector<float>& interleaved, std::size_t n, int channels,
                                          std::uint32_t rate) = 0;
  // The end of the stream.
  virtual std::optional<DecodeError> finish() = 0;
  // Set when a refusal was for the length.
  bool too_long = false;
};

// Room for the whole track as the container announces it, so that a long
// file is not copied over and over while it grows. Only a hint: capped at
// the most the caller takes, and a wrong or missing length just means the
// list grows as usual.
void reserve_for(double seconds, std::uint32_t rate, std::uint64_t most, std::vector<float>& samples) {
  if (!(seconds > 0.0)) return;
  const double wanted = std::min(seconds * rate * 1.01 + 8192, static_cast<double>(most));
  try {
    samples.reserve(static_cast<std::size_t>(wanted));
    advise_large_buffer(samples.data(), samples.capacity() * sizeof(float));
  } catch (const std::bad_alloc&) {
    // not worth failing for
  }
}

// What decode_audio_file takes: sound up to `seconds` long, and never more
// than `most_samples` whatever the rate, so that a high rate cannot make
// the same length cost more memory than it allows for.
struct SampleLimit {
  double seconds;
  std::uint64_t most_samples;

  std::uint64_t at(std::uint32_t rate) const { return std::min(samples_in(seconds, rate), most_samples); }
};

constexpr SampleLimit kFileLimit{MAX_AUDIO_SECONDS, MAX_AUDIO_SAMPLES};

// The refusal of sound beyond the limit at `rate`: in hours while the
// length decides, with the rate once the sample budget is what runs out.
DecodeError too_long_at(const SampleLimit& limit, std::uint32_t rate) {
  if (limit.at(rate) >= samples_in(limit.seconds, rate)) {
    return DecodeError::unsupported("sound longer than " + length_words(limit.seconds) + " is not supported");
  }
  const auto minutes = limit.most_samples / rate / 60;
  return DecodeError::unsupported("sound longer than " + std::to_string(minutes) + " minutes at " +
                                  std::to_string(rate) + " Hz is not supported");
}

// Room for `more` samples without going past the limit's worth plus what is
// being added: the list grows by doubling as usual, only never (capacity
// being what memory is spent on) to much more than the limit.
void make_room(std::vector<float>& samples, std::size_t more, std::uint64_t most) {
  const std::size_t need = samples.size() + more;
  if (need <= samples.capacity()) return;
  std::size_t grown = std::max(need, samples.capacity() * 2);
  if (grown > most + more) grown = std::max<std::size_t>(need, static_cast<std::size_t>(most + more));
  samples.reserve(grown);
}

std::size_t frames_of(std::size_t n, int channels) {
  const auto ch = static_cast<std::size_t>(channels < 1 ? 1 : channels);
  return (n + ch - 1) / ch;
}

// The whole sound at the file's own rate: every sample collected, the rate
// the last packet's.
class ClipSink final : public Sink {
 public:
  explicit ClipSink(SampleLimit limit) : limit_(limit) {}

  std::optional<DecodeError> expect(double seconds, std::uint32_t rate) override {
    if (seconds * rate > static_cast<double>(limit_.at(rate))) return refuse(rate);
    reserve_for(seconds, rate, limit_.at(rate), clip.samples);
    return std::nullopt;
  }
  std::optional<DecodeError> take(const std::vector<float>& interleaved, std::size_t n, int channels,
                                  std::uint32_t rate) override {
    // Stopped the moment the limit is passed: the samples past it are
    // never held.
    const std::size_t frames = frames_of(n, channels);
    const std::uint64_t most = limit_.at(rate);
    if (clip.samples.size() + frames > most) return refuse(rate);
    make_room(clip.samples, frames, most);
    append_mono(interleaved, n, channels, clip.samples);
    clip.rate = rate;
    return std::nullopt;
  }
  std::optional<DecodeError> finish() override {
    if (clip.samples.empty() || clip.rate == 0) return DecodeError::no_audio();
    return std::nullopt;
  }

  AudioClip clip;

 private:
  DecodeError refuse(std::uint32_t rate) {
    too_long = true;
    return too_long_at(limit_, rate);
  }
  SampleLimit limit_;
};

// Where converted samples go.
class Converted {
 public:
  virtual ~Converted() = default;
  virtual void put(std::span<const float> samples) = 0;
};

// Converted samples as the 16-bit data of a WAV.
class WavData final : public Converted {
 public:
  void put(std::span<const float> samples) override {
    scratch_.resize(2 * samples.size());
    put_pcm16(samples, scratch_.data());
    bytes_.append(scratch_.data(), scratch_.size());
  }
  std::string take_wav(std::uint32_t rate) {
    const std::size_t data = bytes_.size();
    std::string wav = wav_header(data / 2, rate);
    bytes_.move_to(wav);
    return wav;
  }

 private:
  std::vector<char> scratch_;
  Blocks<char> bytes_;
};

// Converted samples as floats.
class FloatData final : public Converted {
 public:
  void put(std::span<const float> samples) override { samples_.append(samples.data(), samples.size()); }
  std::vector<float> take() {
    std::vector<float> out;
    samples_.move_to(out);
    return out;
  }

 private:
  Blocks<float> samples_;
};

// Sound converted to one rate while it is decoded: each stretch of one
// rate goes through a streaming resampler of its own, which holds only the
// last few input samples, so the sound is never held at its own rate (the
// filter of a rate met before is reused, its state started afresh). The
// limit is of length alone, counted in the sound's own samples.
class ConvertingSink final : public Sink {
 public:
  // `rate`: the rate kept. With `only_down`, sound at that rate or lower is
  // kept at its own (the first stretch's) rate instead.
  ConvertingSink(std::uint32_t rate, bool only_down, double max_seconds, Converted& out)
      : wanted_(rate), only_down_(only_down), max_seconds_(max_seconds), out_(out) {}

  std::optional<DecodeError> expect(double seconds, std::uint32_t rate) override {
    if (seconds * rate > static_cast<double>(samples_in(max_seconds_, rate))) return refuse();
    return std::nullopt;
  }
  std::optional<DecodeError> take(const std::vector<float>& interleaved, std::size_t n, int channels,
                                  std::uint32_t rate) override {
    if (rate != run_rate_) start_run(rate);
    const std::size_t frames = frames_of(n, channels);
    // Stopped the moment the limit is passed, before anything past it is
    // converted.
    if (run_count_ + frames > run_most_) return refuse();
    run_count_ += frames;
    // Mono sound goes to the resampler as it is: one copy less of every
    // sample.
    std::span<const float> mono(interleaved.data(), n);
    if (channels > 1) {
      mono_.clear();
      append_mono(interleaved, n, channels, mono_);
      mono = mono_;
    }
    const std::vector<float> converted = resampler_push(*resampler_, mono);
    out_.put(converted);
    return std::nullopt;
  }
  std::optional<DecodeError> finish() override {
    end_run();
    if (counted_ == 0) return DecodeError::no_audio();
    return std::nullopt;
  }

  // The rate of what was put out.
  std::uint32_t rate() const { return kept_; }
  // The length of the sound decoded, at its own rates.
  double seconds() const { return seconds_; }

 private:
  void start_run(std::uint32_t rate) {
    end_run();
    if (kept_ == 0) kept_ = only_down_ ? std::min(rate, wanted_) : wanted_;
    run_rate_ = rate;
    run_count_ = 0;
    run_most_ = samples_in(max_seconds_ - seconds_, rate);
    resampler_ = &ready_.start(rate, kept_);
  }
  void end_run() {
    if (resampler_ == nullptr) return;
    const std::vector<float> rest = resampler_flush(*resampler_);
    out_.put(rest);
    resampler_ = nullptr;
    seconds_ += static_cast<double>(run_count_) / static_cast<double>(run_rate_);
    counted_ += run_count_;
  }
  DecodeError refuse() {
    too_long = true;
    return DecodeError::unsupported("sound longer than " + length_words(max_seconds_) + " is not supported");
  }

  std::uint32_t wanted_;
  bool only_down_;
  double max_seconds_;
  Converted& out_;
  std::uint32_t kept_ = 0;
  ReadyResamplers ready_;
  Resampler* resampler_ = nullptr;  // the present stretch's, in ready_
  std::uint32_t run_rate_ = 0;
  std::uint64_t run_count_ = 0;
  std::uint64_t run_most_ = 0;
  std::uint64_t counted_ = 0;
  double seconds_ = 0.0;
  std::vector<float> mono_;
};

std::optional<DecodeError> decode_audio(ByteSource& source, std::string_view hint, Sink& sink) {
  // The library's own console chatter would bypass our diagnostics; its
  // errors reach the caller as values.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (io_buffer == nullptr) return DecodeError::unsupported(av_error_text(AVERROR(ENOMEM)));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(io_buffer, kIoBufferSize, 0, &source, read_cb, nullptr, seek_cb));
  if (!io) {
    av_free(io_buffer);
    return DecodeError::unsupported(av_error_text(AVERROR(ENOMEM)));
  }

  // The name only carries the extension, which the probe weighs as a hint.
  const std::string name = hint.empty() ? std::string("input") : "input." + std::string(hint);
  const AVInputFormat* container = nullptr;
  int rc = av_probe_input_buffer2(io.get(), &container, name.c_str(), nullptr, 0, 0);
  if (rc < 0) return DecodeError::unsupported(av_error_text(rc));
  if (!listed(container->name, kAudioContainers)) {
    return DecodeError::unsupported(std::string(container->long_name ? container->long_name : container->name));
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return DecodeError::unsupported(av_error_text(AVERROR(ENOMEM)));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av_strdup(kAudioContainers);
  raw->codec_whitelist = av_strdup(kAudioDecoders);
  if (raw->format_whitelist == nullptr || raw->codec_whitelist == nullptr) {
    avformat_free_context(raw);
    return DecodeError::unsupported(av_error_text(AVERROR(ENOMEM)));
  }
  rc = avformat_open_input(&raw, name.c_str(), container, nullptr);
  if (rc < 0) return DecodeError::unsupported(av_error_text(rc));  // frees raw
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw);
  rc = avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return DecodeError::unsupported(av_error_text(rc));

  const std::optional<int> track = default_audio_track(fmt.get());
  if (!track) return DecodeError::no_audio();
  const AVCodecParameters* par = fmt->streams[*track]->codecpar;
  // Only the chosen track's packets are needed.
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (static_cast<int>(i) != *track) fmt->streams[i]->discard = AVDISCARD_ALL;

  std::unique_ptr<OpusDecoder, OpusDeleter> opus;
  std::unique_ptr<AVCodecContext, CodecDeleter> codec;
  if (par->codec_id == AV_CODEC_ID_OPUS) {
    int oerr = OPUS_OK;
    opus.reset(opus_decoder_create(48000, 1, &oerr));
    if (oerr != OPUS_OK || !opus)
      return DecodeError::unsupported(std::string("opus_decoder_create: ") + opus_strerror(oerr));
  } else {
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr || !listed(decoder->name, kAudioDecoders))
      return DecodeError::unsupported(std::string("no decoder for the codec ") + avcodec_get_name(par->codec_id));
    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec) return DecodeError::unsupported(av_error_text(AVERROR(ENOMEM)));
    rc = avcodec_parameters_to_context(codec.get(), par);
    if (rc >= 0) rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) return DecodeError::unsupported(av_error_text(rc));
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return DecodeError::damaged(av_error_text(AVERROR(ENOMEM)));

  // A track without a rate is refused before its packets are read: there
  // is no length to bound them by.
  if (!opus) {
    if (auto refused = refused_rate(par->sample_rate)) return refused;
  }
  // A declared length past the limit is refused before anything is decoded.
  const auto declared_rate = static_cast<std::uint32_t>(opus ? 48000 : par->sample_rate);
  if (auto refused = sink.expect(declared_seconds(fmt.get(), fmt->streams[*track]), declared_rate)) return refused;

  std::vector<float> opus_out(opus ? kOpusFrame : 0);
  std::vector<float> interleaved;

  // Takes every frame the decoder has ready; a damaged one is skipped.
  auto drain = [&]() -> std::optional<DecodeError> {
    for (;;) {
      const int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return DecodeError::damaged(av_error_text(r));
      // A frame without a rate cannot be placed in time: skipped like a
      // damaged one, the frames around it still count.
      if (frame->sample_rate <= 0) {
        av_frame_unref(frame.get());
        continue;
      }
      if (auto refused = refused_rate(frame->sample_rate)) return refused;
      int channels = frame->ch_layout.nb_channels;
      if (channels < 1) channels = 1;
      const std::size_t n = frame_to_interleaved(frame.get(), channels, interleaved);
      if (auto refused = sink.take(interleaved, n, channels, static_cast<std::uint32_t>(frame->sample_rate)))
        return refused;
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    rc = av_read_frame(fmt.get(), packet.get());
    if (rc < 0) {
      if (is_end(rc)) break;
      return DecodeError::damaged(av_error_text(rc));
    }
    if (packet->stream_index != *track) {
      av_packet_unref(packet.get());
      continue;
    }
    if (opus) {
      const int got = opus_decode_float(opus.get(), packet->size > 0 ? packet->data : nullptr,
                                        packet->size, opus_out.data(), kOpusFrame, 0);
      av_packet_unref(packet.get());
      if (got > 0) {
        if (auto refused = sink.take(opus_out, static_cast<std::size_t>(got), 1, 48000)) return refused;
      }
      continue;
    }
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN))
      return DecodeError::damaged(av_error_text(sent));
    if (auto e = drain()) return e;
  }
  if (codec) {
    rc = avcodec_send_packet(codec.get(), nullptr);
    if (rc >= 0)
      if (auto e = drain()) return e;
  }
  return sink.finish();
}

// Opens a regular file for reading without waiting (a FIFO would block the
// open for ever), judged on the descriptor: only a regular file has an end
// to read to.
Result<std::unique_ptr<FileSource>, DecodeError> open_regular(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(DecodeError::unreadable(std::strerror(errno)));
  auto source = std::make_unique<FileSource>(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(DecodeError::unreadable(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return err(DecodeError::unreadable(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return err(DecodeError::unreadable("not a regular file"));
  return source;
}

// The extension of the file name (after its last dot, a leading dot not
// counting), in valid UTF-8; empty when there is none.
std::string extension_of(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!text::is_valid_utf8(ext)) return {};
  return ext;
}

}  // namespace

bool is_audio_file_name(const std::filesystem::path& path) {
  std::string ext = extension_of(path);
  if (ext.empty()) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (std::string_view known : AUDIO_FILE_EXTENSIONS)
    if (ext == known) return true;
  return false;
}

Result<AudioClip, DecodeError> decode_audio_file(const std::filesystem::path& path) {
  auto source = open_regular(path);
  if (!source.ok()) return err(std::move(source).error());
  ClipSink sink(kFileLimit);
  if (auto e = decode_audio(*source.value(), extension_of(path), sink)) return err(std::move(*e));
  return std::move(sink.clip);
}

Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes,
                                                  std::string_view extension) {
  MemorySource source(bytes);
  ClipSink sink(kFileLimit);
  if (auto e = decode_audio(source, extension, sink)) return err(std::move(*e));
  return std::move(sink.clip);
}

Result<FileRecording, DecodeError> decode_file_to_recording(const std::filesystem::path& path, double max_seconds) {
  auto source = open_regular(path);
  if (!source.ok()) return err(std::move(source).error());
  WavData data;
  ConvertingSink sink(TARGET_SAMPLE_RATE, false, max_seconds, data);
  if (auto e = decode_audio(*source.value(), extension_of(path), sink)) return err(std::move(*e));
  return FileRecording{data.take_wav(sink.rate()), sink.seconds()};
}

std::uint64_t decoder_filter_tables_built() { return sinc_tables_built_on_this_thread(); }

Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes, const AnswerLimit& limit) {
  MemorySource source(bytes);
  FloatData data;
  ConvertingSink sink(limit.highest_rate, true, limit.max_seconds, data);
  if (auto e = decode_audio(source, "wav", sink)) {
    if (sink.too_long) return err(limit.too_long);
    if (e->kind == DecodeError::Kind::NoAudio) return err(ProviderError::no_answer());
    return err(ProviderError::bad_answer(e->message()));
  }
  // Converted down, a few samples can come to none: an answer with no
  // sound to play, like one that holds none.
  AudioClip clip{data.take(), sink.rate()};
  if (clip.samples.empty()) return err(ProviderError::no_answer());
  return clip;
}

}  // namespace talvio
