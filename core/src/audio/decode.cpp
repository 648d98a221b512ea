#include "audio/decode.hpp"

#include "util/large_buffer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <opus/opus.h>
}

#include "text/utf8.hpp"
#include "tts/speech_limit.hpp"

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
    const T* data = reinterpret_cast<const T*>(frame->extended_data[0]);
    for (std::size_t i = 0; i < frames * ch; ++i) dst[i] = to_float(data[i]);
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

std::optional<int> default_audio_track(const AVFormatContext* fmt) {
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (is_audio(fmt->streams[i]) && (fmt->streams[i]->disposition & AV_DISPOSITION_DEFAULT))
      return static_cast<int>(i);
  for (unsigned i = 0; i < fmt->nb_streams; ++i)
    if (is_audio(fmt->streams[i])) return static_cast<int>(i);
  return std::nullopt;
}

// The end of the container: no further packet, or a read that ran into the
// end of the data (a file cut off in the middle).
bool is_end(int code) { return code == AVERROR_EOF; }

std::optional<DecodeError> refused_rate(int rate) {
  if (rate <= 0 || (rate >= MIN_AUDIO_SAMPLE_RATE && rate <= MAX_AUDIO_SAMPLE_RATE)) return std::nullopt;
  return DecodeError::unsupported("a sample rate of " + std::to_string(rate) + " Hz is not supported");
}

// The length the container declares, when it declares one.
double declared_seconds(const AVFormatContext* fmt, const AVStream* stream) {
  if (stream->duration > 0 && stream->time_base.den > 0)
    return static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  if (fmt->duration > 0) return static_cast<double>(fmt->duration) / AV_TIME_BASE;
  return 0.0;
}

// Room for the whole track as the container announces it, so that a long
// file is not copied over and over while it grows. Only a hint: capped at
// the most the caller takes, and a wrong or missing length just means the
// list grows as usual.
void reserve_for(const AVFormatContext* fmt, const AVStream* stream, std::uint64_t most,
                 std::vector<float>& samples) {
  const int rate = stream->codecpar->sample_rate;
  if (rate <= 0) return;
  const double seconds = declared_seconds(fmt, stream);
  if (!(seconds > 0.0)) return;
  const double wanted = std::min(seconds * rate * 1.01 + 8192, static_cast<double>(most));
  try {
    samples.reserve(static_cast<std::size_t>(wanted));
    advise_large_buffer(samples.data(), samples.capacity() * sizeof(float));
  } catch (const std::bad_alloc&) {
    // not worth failing for
  }
}

// What one caller takes: sound up to `seconds` long, and never more than
// `most_samples` whatever the rate, so that a high rate cannot make the
// same length cost more memory than the caller allows for.
struct SampleLimit {
  double seconds;
  std::uint64_t most_samples;

  std::uint64_t at(std::uint32_t rate) const {
    const double by_length = seconds * static_cast<double>(rate);
    return by_length < static_cast<double>(most_samples) ? static_cast<std::uint64_t>(by_length) : most_samples;
  }
};

// Opened files: four hours, and at most four hours' worth at 48 kHz.
constexpr SampleLimit kFileLimit{MAX_AUDIO_SECONDS, MAX_AUDIO_SAMPLES};
// Speech answers: one part's longest clip, at whatever rate it comes.
constexpr SampleLimit kSpeechLimit{static_cast<double>(SPEECH_CLIP_MAX_SECONDS), MAX_AUDIO_SAMPLES};

// The refusal of sound beyond the limit at `rate`: in hours while the
// length decides, with the rate once the sample budget is what runs out.
DecodeError too_long(const SampleLimit& limit, std::uint32_t rate) {
  if (rate == 0 || limit.at(rate) >= static_cast<std::uint64_t>(limit.seconds * rate)) {
    return DecodeError::unsupported("sound longer than " + std::to_string(static_cast<int>(limit.seconds / 3600)) +
                                    " hours is not supported");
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

// Why decoding stopped short, for the callers that word a limit their own way.
enum class Stop { None, TooLong };

Result<AudioClip, DecodeError> decode_audio(ByteSource& source, std::string_view hint, const SampleLimit& limit,
                                            Stop* stop = nullptr) {
  // The library's own console chatter would bypass our diagnostics; its
  // errors reach the caller as values.
  static const bool quiet = [] {
    av_log_set_level(AV_LOG_QUIET);
    return true;
  }();
  (void)quiet;
  auto* io_buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
  if (io_buffer == nullptr) return err(DecodeError::unsupported(av_error_text(AVERROR(ENOMEM))));
  std::unique_ptr<AVIOContext, IoDeleter> io(
      avio_alloc_context(io_buffer, kIoBufferSize, 0, &source, read_cb, nullptr, seek_cb));
  if (!io) {
    av_free(io_buffer);
    return err(DecodeError::unsupported(av_error_text(AVERROR(ENOMEM))));
  }

  // The name only carries the extension, which the probe weighs as a hint.
  const std::string name = hint.empty() ? std::string("input") : "input." + std::string(hint);
  const AVInputFormat* container = nullptr;
  int rc = av_probe_input_buffer2(io.get(), &container, name.c_str(), nullptr, 0, 0);
  if (rc < 0) return err(DecodeError::unsupported(av_error_text(rc)));
  if (!listed(container->name, kAudioContainers)) {
    return err(DecodeError::unsupported(std::string(container->long_name ? container->long_name : container->name)));
  }

  AVFormatContext* raw = avformat_alloc_context();
  if (raw == nullptr) return err(DecodeError::unsupported(av_error_text(AVERROR(ENOMEM))));
  raw->pb = io.get();
  raw->flags |= AVFMT_FLAG_CUSTOM_IO;
  raw->format_whitelist = av_strdup(kAudioContainers);
  raw->codec_whitelist = av_strdup(kAudioDecoders);
  if (raw->format_whitelist == nullptr || raw->codec_whitelist == nullptr) {
    avformat_free_context(raw);
    return err(DecodeError::unsupported(av_error_text(AVERROR(ENOMEM))));
  }
  rc = avformat_open_input(&raw, name.c_str(), container, nullptr);
  if (rc < 0) return err(DecodeError::unsupported(av_error_text(rc)));  // frees raw
  std::unique_ptr<AVFormatContext, FormatDeleter> fmt(raw);
  rc = avformat_find_stream_info(fmt.get(), nullptr);
  if (rc < 0) return err(DecodeError::unsupported(av_error_text(rc)));

  const std::optional<int> track = default_audio_track(fmt.get());
  if (!track) return err(DecodeError::no_audio());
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
      return err(DecodeError::unsupported(std::string("opus_decoder_create: ") + opus_strerror(oerr)));
  } else {
    const AVCodec* decoder = avcodec_find_decoder(par->codec_id);
    if (decoder == nullptr || !listed(decoder->name, kAudioDecoders))
      return err(DecodeError::unsupported(std::string("no decoder for the codec ") +
                                          avcodec_get_name(par->codec_id)));
    codec.reset(avcodec_alloc_context3(decoder));
    if (!codec) return err(DecodeError::unsupported(av_error_text(AVERROR(ENOMEM))));
    rc = avcodec_parameters_to_context(codec.get(), par);
    if (rc >= 0) rc = avcodec_open2(codec.get(), decoder, nullptr);
    if (rc < 0) return err(DecodeError::unsupported(av_error_text(rc)));
  }

  std::unique_ptr<AVPacket, PacketDeleter> packet(av_packet_alloc());
  std::unique_ptr<AVFrame, FrameDeleter> frame(av_frame_alloc());
  if (!packet || !frame) return err(DecodeError::damaged(av_error_text(AVERROR(ENOMEM))));

  if (!opus) {
    if (auto refused = refused_rate(par->sample_rate)) return err(std::move(*refused));
  }
  // A declared length past the limit is refused before anything is decoded.
  const auto declared_rate = static_cast<std::uint32_t>(opus ? 48000 : std::max(par->sample_rate, 0));
  const auto refuse = [&](std::uint32_t rate) {
    if (stop) *stop = Stop::TooLong;
    return too_long(limit, rate);
  };
  if (declared_rate > 0 &&
      declared_seconds(fmt.get(), fmt->streams[*track]) * declared_rate > static_cast<double>(limit.at(declared_rate)))
    return err(refuse(declared_rate));

  AudioClip clip;
  if (declared_rate > 0) reserve_for(fmt.get(), fmt->streams[*track], limit.at(declared_rate), clip.samples);
  std::vector<float> opus_out(opus ? kOpusFrame : 0);
  std::vector<float> interleaved;

  // Takes every frame the decoder has ready; a damaged one is skipped.
  auto drain = [&]() -> std::optional<DecodeError> {
    for (;;) {
      const int r = avcodec_receive_frame(codec.get(), frame.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return std::nullopt;
      if (r == AVERROR_INVALIDDATA) continue;
      if (r < 0) return DecodeError::damaged(av_error_text(r));
      if (auto refused = refused_rate(frame->sample_rate)) return refused;
      int channels = frame->ch_layout.nb_channels;
      if (channels < 1) channels = 1;
      const std::size_t n = frame_to_interleaved(frame.get(), channels, interleaved);
      const auto rate = static_cast<std::uint32_t>(frame->sample_rate > 0 ? frame->sample_rate : 0);
      // Stopped the moment the limit is passed: the samples past it are
      // never held.
      const std::size_t frames = (n + static_cast<std::size_t>(channels) - 1) / static_cast<std::size_t>(channels);
      const std::uint64_t most = limit.at(rate);
      if (rate > 0 && clip.samples.size() + frames > most) return refuse(rate);
      make_room(clip.samples, frames, most);
      append_mono(interleaved, n, channels, clip.samples);
      clip.rate = rate;
      av_frame_unref(frame.get());
    }
  };

  for (;;) {
    rc = av_read_frame(fmt.get(), packet.get());
    if (rc < 0) {
      if (is_end(rc)) break;
      return err(DecodeError::damaged(av_error_text(rc)));
    }
    if (packet->stream_index != *track) {
      av_packet_unref(packet.get());
      continue;
    }
    if (opus) {
      const int got = opus_decode_float(opus.get(), packet->size > 0 ? packet->data : nullptr,
                                        packet->size, opus_out.data(), kOpusFrame, 0);
      if (got > 0) {
        const std::uint64_t most = limit.at(48000);
        if (clip.samples.size() + static_cast<std::size_t>(got) > most) return err(refuse(48000));
        make_room(clip.samples, static_cast<std::size_t>(got), most);
        clip.samples.insert(clip.samples.end(), opus_out.begin(), opus_out.begin() + got);
        clip.rate = 48000;
      }
      av_packet_unref(packet.get());
      continue;
    }
    const int sent = avcodec_send_packet(codec.get(), packet.get());
    av_packet_unref(packet.get());
    if (sent < 0 && sent != AVERROR_INVALIDDATA && sent != AVERROR(EAGAIN))
      return err(DecodeError::damaged(av_error_text(sent)));
    if (auto e = drain()) return err(std::move(*e));
  }
  if (codec) {
    rc = avcodec_send_packet(codec.get(), nullptr);
    if (rc >= 0)
      if (auto e = drain()) return err(std::move(*e));
  }

  if (clip.samples.empty() || clip.rate == 0) return err(DecodeError::no_audio());
  return clip;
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
  // Opened without waiting (a FIFO would block the open for ever) and
  // judged on the descriptor: only a regular file has an end to read to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return err(DecodeError::unreadable(std::strerror(errno)));
  FileSource source(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return err(DecodeError::unreadable(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return err(DecodeError::unreadable(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return err(DecodeError::unreadable("not a regular file"));
  return decode_audio(source, extension_of(path), kFileLimit);
}

Result<AudioClip, DecodeError> decode_audio_bytes(std::string_view bytes,
                                                  std::string_view extension) {
  MemorySource source(bytes);
  return decode_audio(source, extension, kFileLimit);
}

Result<AudioClip, ProviderError> decode_wav_bytes(std::string_view bytes) {
  MemorySource source(bytes);
  Stop stop = Stop::None;
  auto decoded = decode_audio(source, "wav", kSpeechLimit, &stop);
  if (decoded) return std::move(decoded).value();
  if (stop == Stop::TooLong) return err(speech_clip_too_long());
  if (decoded.error().kind == DecodeError::Kind::NoAudio) return err(ProviderError::no_answer());
  return err(ProviderError::bad_answer(decoded.error().message()));
}

}  // namespace talvio
