// Decoding of one small file per container and codec, made at test time with
// the ffmpeg and sox command-line tools, plus the failures.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <string>

#include "audio/decode.hpp"
#include "audio/resample.hpp"
#include "audio/split.hpp"
#include "testing/rate_flips.hpp"
#include "testing/silent_flac.hpp"

namespace talvio {
namespace {

namespace fs = std::filesystem;

class DecodeFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(fs::temp_directory_path() /
                        ("talvio-decode-" + std::to_string(::getpid())));
    fs::create_directories(*dir_);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  // Runs a tool with its output in the temp dir; the test fails when the
  // tool is missing or refuses.
  static fs::path make(const std::string& name, const std::string& command) {
    const fs::path out = *dir_ / name;
    if (fs::exists(out)) return out;
    const std::string cmd = "cd '" + dir_->string() + "' && " + command + " >/dev/null 2>&1";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return out;
  }
  static fs::path ffmpeg(const std::string& name, const std::string& input,
                         const std::string& args) {
    return make(name, "ffmpeg -nostdin -y -loglevel error " + input + " " + args + " " + name);
  }
  static std::string tone(int rate, int channels = 1, double seconds = 1.0) {
    std::string layout = channels == 1 ? "mono" : "stereo";
    return "-f lavfi -i \"sine=frequency=440:sample_rate=" + std::to_string(rate) +
           ":duration=" + std::to_string(seconds) + "\" -ac " + std::to_string(channels);
  }
  static inline fs::path* dir_ = nullptr;
};

// What read-aloud takes of a spoken answer, with a refusal of its own.
const AnswerLimit kAnswer{600.0, 48000, ProviderError::bad_answer("too long")};

double rms(const std::vector<float>& x) {
  double s = 0;
  for (float v : x) s += static_cast<double>(v) * v;
  return x.empty() ? 0.0 : std::sqrt(s / static_cast<double>(x.size()));
}

TEST_F(DecodeFiles, EveryContainerAndCodec) {
  struct Case {
    std::string name, input, args;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"pcm.wav", tone(22050), "-c:a pcm_s16le", 22050},
      {"float.wave", tone(22050), "-c:a pcm_f32le -f wav", 22050},
      {"adpcm.wav", tone(22050), "-c:a adpcm_ima_wav", 22050},
      {"pcm.aiff", tone(44100, 2), "-c:a pcm_s16be", 44100},
      {"pcm.caf", tone(44100), "-c:a pcm_s16le", 44100},
      {"alac.caf", tone(44100), "-c:a alac", 44100},
      {"tone.flac", tone(44100, 2), "-c:a flac", 44100},
      {"tone.mp3", tone(44100, 2), "-c:a libmp3lame -b:a 64k", 44100},
      {"adts.aac", tone(44100), "-c:a aac -b:a 64k", 44100},
      {"aac.m4a", tone(44100, 2), "-c:a aac -b:a 64k", 44100},
      {"alac.m4a", tone(44100), "-c:a alac", 44100},
      {"vorbis.ogg", tone(44100, 2), "-c:a libvorbis", 44100},
      {"vorbis.webm", tone(44100), "-c:a libvorbis", 44100},
      {"flac.mkv", tone(22050), "-c:a flac", 22050},
      {"opus.opus", tone(22050, 2), "-c:a libopus -b:a 48k", 48000},
      {"opus.ogg", tone(48000), "-c:a libopus -b:a 48k", 48000},
      {"opus.webm", tone(22050), "-c:a libopus -b:a 48k", 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = ffmpeg(c.name, c.input, c.args);
    auto clip = decode_audio_file(file);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, c.rate);
    const double seconds = static_cast<double>(clip->samples.size()) / clip->rate;
    EXPECT_GT(seconds, 0.95);
    EXPECT_LT(seconds, 1.15);
    // A 440 Hz tone at amplitude 1/8 (FFmpeg's sine source); the 1-channel
    // Opus decoder folds stereo a little lower.
    EXPECT_GT(rms(clip->samples), 0.05);
    EXPECT_LT(rms(clip->samples), 0.12);
  }
}

// WAV files of the less common kinds: every codec a WAV may carry that the
// tools here can write, the RF64, Wave64 and big-endian RIFX forms, many
// channels, and extra chunks (bext, LIST, levl).
TEST_F(DecodeFiles, OddWavFilesStillDecode) {
  struct Case {
    std::string name, args;
    std::uint32_t rate;
  };
  const Case cases[] = {
      {"odd-u8.wav", "-c:a pcm_u8", 8000},          {"odd-s24.wav", "-c:a pcm_s24le", 8000},
      {"odd-s32.wav", "-c:a pcm_s32le", 8000},      {"odd-f64.wav", "-c:a pcm_f64le", 8000},
      {"odd-alaw.wav", "-c:a pcm_alaw", 8000},      {"odd-mulaw.wav", "-c:a pcm_mulaw", 8000},
      {"odd-ms-adpcm.wav", "-c:a adpcm_ms", 8000},  {"odd-yamaha.wav", "-c:a adpcm_yamaha", 8000},
      {"odd-g726.wav", "-c:a g726 -b:a 32k", 8000}, {"odd-g722.wav", "-ar 16000 -c:a g722", 16000},
      {"odd-gsm.wav", "-c:a libgsm_ms", 8000},      {"odd-mp3-in.wav", "-c:a libmp3lame -f wav", 8000},
      {"odd-rf64.wav", "-rf64 always", 8000},       {"odd-wave64.wav", "-f w64", 8000},
      {"odd-six.wav", "-ac 6 -c:a pcm_s24le", 8000}, {"odd-96k.wav", "-ar 96000 -c:a pcm_s16le", 96000},
      {"odd-bext.wav", "-write_bext 1 -metadata title=x -metadata artist=y", 8000},
      {"odd-peak.wav", "-write_peak on", 8000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto clip = decode_audio_file(ffmpeg(c.name, tone(8000), c.args));
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, c.rate);
    // MP3 frames pad the end; a mono tone spread over six channels folds
    // back quieter.
    EXPECT_NEAR(static_cast<double>(clip->samples.size()) / clip->rate, 1.0, 0.2);
    EXPECT_GT(rms(clip->samples), 0.01);
  }
  // Big-endian RIFX, and 24 bits in three channels (WAVE_FORMAT_EXTENSIBLE).
  const std::pair<const char*, const char*> sox_made[] = {
      {"odd-rifx.wav", "sox -n -r 16000 -b 16 -c 1 -B odd-rifx.wav synth 1 sine 440"},
      {"odd-wide.wav", "sox -n -r 16000 -b 24 -c 3 odd-wide.wav synth 1 sine 440"},
  };
  for (const auto& [name, command] : sox_made) {
    SCOPED_TRACE(name);
    auto clip = decode_audio_file(make(name, command));
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, 16000u);
    EXPECT_GT(rms(clip->samples), 0.4);
  }
}

// Only audio containers and audio decoders are opened: an image named as
// sound is refused by what it is, while a picture or a video track inside an
// audio file is passed over and the sound decodes.
TEST_F(DecodeFiles, ImagesNamedAsSoundAreRefused) {
  ffmpeg("pic.png", "-f lavfi -i testsrc=size=32x32:duration=0.1", "-frames:v 1");
  ffmpeg("pic.jpg", "-f lavfi -i testsrc=size=32x32:duration=0.1", "-frames:v 1");
  struct Case {
    const char* image;
    const char* name;
    const char* what;
  };
  const Case cases[] = {
      {"pic.png", "png.mp3", "piped png sequence"},
      {"pic.jpg", "jpeg.mp3", "piped jpeg sequence"},
      {"pic.png", "png.wav", "piped png sequence"},
      {"pic.jpg", "jpeg.m4a", "piped jpeg sequence"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(*dir_ / c.image, *dir_ / c.name, fs::copy_options::overwrite_existing);
    auto decoded = decode_audio_file(*dir_ / c.name);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), DecodeError::unsupported(c.what));
    EXPECT_EQ(decoded.error().message(), std::string("this is not an audio format Talvio reads: ") + c.what);
  }

  const std::string pictures = tone(44100) + " -i pic.png -i pic.jpg";
  const struct {
    const char* name;
    std::string args;
  } with_pictures[] = {
      {"cover.mp3", "-map 0 -map 1 -c:a libmp3lame -c:v png -disposition:v attached_pic"},
      {"cover.m4a", "-map 0 -map 2 -c:a aac -c:v mjpeg -disposition:v attached_pic"},
      {"cover.flac", "-map 0 -map 1 -c:a flac -c:v png -disposition:v attached_pic"},
      {"film.mp4", "-map 0 -map 1 -c:a aac -c:v mjpeg"},
  };
  for (const auto& c : with_pictures) {
    SCOPED_TRACE(c.name);
    auto clip = decode_audio_file(ffmpeg(c.name, pictures, c.args));
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, 44100u);
    EXPECT_NEAR(static_cast<double>(clip->samples.size()) / clip->rate, 1.0, 0.1);
  }
}

TEST_F(DecodeFiles, SoxMadeFilesAndUnsignedEightBit) {
  const fs::path u8 = make("u8.wav", "sox -n -r 8000 -b 8 -e unsigned-integer -c 1 u8.wav synth 1 sine 440");
  const fs::path s24 = make("s24.aif", "sox -n -r 16000 -b 24 -c 2 s24.aif synth 1 sine 440");
  for (const auto& f : {u8, s24}) {
    auto clip = decode_audio_file(f);
    ASSERT_TRUE(clip.ok()) << f << ": " << clip.error().message();
    EXPECT_NEAR(static_cast<double>(clip->samples.size()) / clip->rate, 1.0, 0.01);
    EXPECT_GT(rms(clip->samples), 0.4);  // sox synthesises at full scale
  }
}

TEST_F(DecodeFiles, OppositeChannelsFoldToSilence) {
  const fs::path f = ffmpeg("opposite.wav", "-f lavfi -i \"aevalsrc=0.5|-0.5:s=16000:d=0.5\"",
                            "-c:a pcm_f32le");
  auto clip = decode_audio_file(f);
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->samples.size(), 8000u);
  for (float v : clip->samples) ASSERT_EQ(v, 0.0f);
}

TEST_F(DecodeFiles, DefaultFlaggedTrackElseFirst) {
  ffmpeg("t8k.wav", tone(8000), "-c:a pcm_s16le");
  ffmpeg("t22k.wav", tone(22050), "-c:a pcm_s16le");
  const fs::path flagged = ffmpeg("two.mkv", "-i t8k.wav -i t22k.wav",
                                  "-map 0:a -map 1:a -c:a flac -disposition:a:0 0 "
                                  "-disposition:a:1 default");
  const fs::path none = ffmpeg("two-plain.mkv", "-i t8k.wav -i t22k.wav",
                               "-map 0:a -map 1:a -c:a flac -disposition:a:0 0 -disposition:a:1 0");
  auto a = decode_audio_file(flagged);
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->rate, 22050u);
  auto b = decode_audio_file(none);
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_EQ(b->rate, 8000u);
}

TEST_F(DecodeFiles, CutOffStreamDecodesUpToTheCut) {
  for (const char* name : {"long.mp3", "long.flac", "long.ogg"}) {
    SCOPED_TRACE(name);
    const fs::path f = ffmpeg(name, tone(44100, 1, 4.0), "");
    const fs::path cut = *dir_ / (std::string("cut-") + name);
    fs::copy_file(f, cut, fs::copy_options::overwrite_existing);
    fs::resize_file(cut, fs::file_size(f) / 2);
    auto clip = decode_audio_file(cut);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    const double seconds = static_cast<double>(clip->samples.size()) / clip->rate;
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 3.0);
  }
}

// Garbage in the middle: the damaged packets are skipped, the rest decodes.
TEST_F(DecodeFiles, DamagedPacketsAreSkipped) {
  for (const char* name : {"long.mp3", "long.flac"}) {
    SCOPED_TRACE(name);
    const fs::path f = ffmpeg(name, tone(44100, 1, 4.0), "");
    const fs::path bad = *dir_ / (std::string("bad-") + name);
    fs::copy_file(f, bad, fs::copy_options::overwrite_existing);
    {
      std::fstream io(bad, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(fs::file_size(bad) / 2));
      const std::string junk(512, '\x5a');
      io.write(junk.data(), static_cast<std::streamsize>(junk.size()));
    }
    auto clip = decode_audio_file(bad);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    const double seconds = static_cast<double>(clip->samples.size()) / clip->rate;
    EXPECT_GT(seconds, 3.0);
    EXPECT_LT(seconds, 4.2);
  }
}

// A chained Ogg whose middle Vorbis link declares 2^31 Hz: an int cannot
// hold it, so the decoder hands that link's frames out with a negative
// rate. They are skipped like damaged ones and the other links' sound
// still decodes.
TEST_F(DecodeFiles, FramesWithoutARateAreSkipped) {
  const fs::path link = ffmpeg("link.ogg", tone(22050), "-c:a libvorbis");
  std::string good;
  {
    std::ifstream in(link, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // The first page holds only the identification header: "\x01vorbis",
  // the version (4 bytes), the channels (1), then the rate (4, little-endian).
  ASSERT_EQ(good.compare(0, 4, "OggS"), 0);
  const std::size_t segments = static_cast<unsigned char>(good[26]);
  const std::size_t header = 27 + segments;
  ASSERT_EQ(good.compare(header, 7, "\x01vorbis"), 0);
  std::size_t page_end = header;
  for (std::size_t i = 0; i < segments; ++i) page_end += static_cast<unsigned char>(good[27 + i]);
  std::string bad = good;
  bad.replace(header + 12, 4, std::string("\0\0\0\x80", 4));
  // The page is checked against its CRC-32 (polynomial 0x04C11DB7, not
  // reflected), taken with the CRC field zeroed.
  bad.replace(22, 4, std::string(4, '\0'));
  std::uint32_t crc = 0;
  for (std::size_t i = 0; i < page_end; ++i) {
    crc ^= static_cast<std::uint32_t>(static_cast<unsigned char>(bad[i])) << 24;
    for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x80000000u) != 0 ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
  }
  for (int i = 0; i < 4; ++i) bad[22 + i] = static_cast<char>(crc >> (8 * i));
  const fs::path file = *dir_ / "rateless-link.ogg";
  std::ofstream(file, std::ios::binary) << good << bad << good;

  auto clip = decode_audio_file(file);
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->rate, 22050u);
  // The first and the last link, a second each.
  EXPECT_NEAR(static_cast<double>(clip->samples.size()) / clip->rate, 2.0, 0.05);
  EXPECT_GT(rms(clip->samples), 0.05);
}

TEST_F(DecodeFiles, Failures) {
  const fs::path text = *dir_ / "x.wav";
  std::ofstream(text) << "this is plainly some text, not a sound file at all\n";
  auto t = decode_audio_file(text);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().kind, DecodeError::Kind::Unsupported) << t.error().message();
  EXPECT_EQ(t.error().message().rfind("this is not an audio format Talvio reads: ", 0), 0u);
  EXPECT_EQ(t.error().code(), std::string("fileUnsupported"));

  auto missing = decode_audio_file(*dir_ / "missing.mp3");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "the file could not be opened: No such file or directory");
  EXPECT_EQ(missing.error().detail(), "No such file or directory");

  auto folder = decode_audio_file(*dir_);
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error().kind, DecodeError::Kind::Unreadable);

  const fs::path video = ffmpeg("video.mp4", "-f lavfi -i testsrc=duration=1:size=64x64:rate=10",
                                "-c:v mpeg4 -an");
  auto v = decode_audio_file(video);
  ASSERT_FALSE(v.ok());
  EXPECT_EQ(v.error().message(), "the file contains no audio");
  EXPECT_EQ(v.error().code(), std::string("fileNoAudio"));
  EXPECT_FALSE(v.error().detail());

  auto empty = decode_audio_bytes(write_wav({}, 16000), "wav");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, DecodeError::Kind::NoAudio);
}

// Only regular files are read: a FIFO would block the open for ever and a
// device (random bytes named ".mp3") would decode for ever.
TEST_F(DecodeFiles, OnlyRegularFilesAreOpened) {
  const fs::path fifo = *dir_ / "pipe.wav";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path device = *dir_ / "noise.mp3";
  fs::create_symlink("/dev/urandom", device);
  for (const fs::path& path : {fifo, device}) {
    auto decoded = decode_audio_file(path);
    ASSERT_FALSE(decoded.ok()) << path;
    EXPECT_EQ(decoded.error(), DecodeError::unreadable("not a regular file"));
  }
}

// Sound at a rate no recording has is refused before it is converted (a few
// KB at 1 Hz would be hours at 16 kHz), and so is sound longer than the
// longest that is decoded.
TEST_F(DecodeFiles, AbsurdRatesAndLengthsAreRefused) {
  for (const std::uint32_t rate : {1u, 2u, 999u}) {
    SCOPED_TRACE(rate);
    const fs::path file = *dir_ / ("rate-" + std::to_string(rate) + ".wav");
    std::ofstream(file, std::ios::binary) << write_wav(std::vector<float>(8000, 0.25f), rate);
    auto decoded = decode_audio_file(file);
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(),
              DecodeError::unsupported("a sample rate of " + std::to_string(rate) + " Hz is not supported"));
  }
  auto lowest = decode_audio_bytes(write_wav(std::vector<float>(1000, 0.25f), 1000), "wav");
  ASSERT_TRUE(lowest.ok()) << lowest.error().message();
  EXPECT_EQ(lowest->rate, 1000u);

  // One second more than the longest, at the lowest rate (29 MB).
  const std::string wav =
      write_wav(std::vector<float>(static_cast<std::size_t>((MAX_AUDIO_SECONDS + 1) * 1000), 0.25f), 1000);
  auto long_one = decode_audio_bytes(wav, "wav");
  ASSERT_FALSE(long_one.ok());
  EXPECT_EQ(long_one.error(), DecodeError::unsupported("sound longer than 4 hours is not supported"));
}

// An opened file is converted to 16 kHz packet by packet as it decodes;
// the WAV must be byte for byte what converting the whole decoded clip
// gives, at rates that step down by a whole number (48 kHz, 384 kHz) or
// not (44.1 kHz, 22.05 kHz), that step up (8 kHz) or pass through (16 kHz),
// and the length told is the clip's.
TEST_F(DecodeFiles, RecordingDecodedInPiecesIsTheWholeClipConverted) {
  // A tone with noise in it, so every sample counts.
  const auto noisy = [](int rate, int channels) {
    std::string expr = "0.4*sin(2*PI*440*t)+0.3*(random(0)-0.5)";
    if (channels == 2) expr += "|0.4*sin(2*PI*660*t)+0.3*(random(1)-0.5)";
    return "-f lavfi -i \"aevalsrc=" + expr + ":s=" + std::to_string(rate) + ":d=7.3\"";
  };
  struct Case {
    const char* name;
    int rate, channels;
    const char* args;
  };
  const Case cases[] = {
      {"pieces-44k.flac", 44100, 2, "-c:a flac"},
      {"pieces-48k.mp3", 48000, 2, "-c:a libmp3lame -b:a 128k"},
      {"pieces-opus.ogg", 48000, 2, "-c:a libopus -b:a 64k"},
      {"pieces-22k.m4a", 22050, 1, "-c:a aac -b:a 64k"},
      {"pieces-384k.flac", 384000, 1, "-c:a flac"},
      {"pieces-16k.wav", 16000, 1, "-c:a pcm_s16le"},
      {"pieces-8k.wav", 8000, 2, "-c:a pcm_f32le"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path file = ffmpeg(c.name, noisy(c.rate, c.channels), c.args);
    auto whole = decode_audio_file(file);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    auto recording = decode_file_to_recording(file, MAX_AUDIO_SECONDS);
    ASSERT_TRUE(recording.ok()) << recording.error().message();
    EXPECT_EQ(recording->seconds, static_cast<double>(whole->samples.size()) / static_cast<double>(whole->rate));
    const std::string expected = encode_recording(whole.value());
    ASSERT_EQ(recording->wav.size(), expected.size());
    EXPECT_TRUE(recording->wav == expected) << "the WAV bytes differ";
  }
}

// A file whose rate changes at every frame (ADTS frames alternating
// between 96 and 88.2 kHz) is converted stretch by stretch, each as on its
// own, with one filter table per rate for the whole file: computing one at
// every change made such files take many times longer than the old way.
TEST_F(DecodeFiles, RateFlipsConvertStretchByStretchOnOneFilterPerRate) {
  constexpr std::size_t kFrames = 40;
  auto flips = testing::rate_flip_adts(kFrames, 96000, 88200, true, *dir_);
  ASSERT_TRUE(flips);
  const fs::path file = *dir_ / "flips.aac";
  std::ofstream(file, std::ios::binary) << *flips;
  // The whole clip, every frame's samples one after the other: each frame
  // is a stretch of 1024 samples at its own rate.
  auto whole = decode_audio_file(file);
  ASSERT_TRUE(whole.ok()) << whole.error().message();
  ASSERT_EQ(whole->samples.size(), kFrames * 1024);
  std::vector<float> expected;
  double seconds = 0.0;
  for (std::size_t k = 0; k < kFrames; ++k) {
    const std::uint32_t rate = k % 2 == 0 ? 96000 : 88200;
    const auto stretch = resample(std::span<const float>(whole->samples).subspan(k * 1024, 1024), rate, 16000);
    expected.insert(expected.end(), stretch.begin(), stretch.end());
    seconds += 1024.0 / rate;
  }

  const std::uint64_t before = decoder_filter_tables_built();
  auto recording = decode_file_to_recording(file, MAX_AUDIO_SECONDS);
  const std::uint64_t built = decoder_filter_tables_built() - before;
  ASSERT_TRUE(recording.ok()) << recording.error().message();
  EXPECT_EQ(built, 2u);
  EXPECT_DOUBLE_EQ(recording->seconds, seconds);
  const std::string wav = write_wav(expected, 16000);
  ASSERT_EQ(recording->wav.size(), wav.size());
  EXPECT_TRUE(recording->wav == wav) << "the WAV bytes differ";
}

// A track that declares 0 Hz beside a good one (as some tools leave them)
// is passed over, flagged as default or not, and the file opens with the
// good track's sound; a file whose only track has no rate is no audio.
TEST_F(DecodeFiles, TracksWithoutARateArePassedOver) {
  ffmpeg("t8k.wav", tone(8000), "-c:a pcm_s16le");
  ffmpeg("t22k.wav", tone(22050), "-c:a pcm_s16le");
  struct Case {
    const char* name;
    const char* made_as;
    std::string inputs, args;
    bool opens;  // with the 22.05 kHz track's sound
  };
  const Case cases[] = {
      {"zero-first.mka", "zero-first-src.mka", "-i t8k.wav -i t22k.wav",
       "-map 0:a -map 1:a -c:a pcm_s16le -disposition:a:0 0 -disposition:a:1 0", true},
      {"zero-default.mka", "zero-default-src.mka", "-i t8k.wav -i t22k.wav",
       "-map 0:a -map 1:a -c:a pcm_s16le -disposition:a:0 default -disposition:a:1 0", true},
      {"zero-only.mka", "zero-only-src.mka", "-i t8k.wav", "-c:a pcm_s16le", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = ffmpeg(c.made_as, c.inputs, c.args);
    std::string bytes;
    {
      std::ifstream in(made, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // The first track's SamplingFrequency (element B5, an 8-byte float)
    // set to 0.0.
    const std::size_t at = bytes.find("\xB5\x88");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at + 2, 8, std::string(8, '\0'));
    const fs::path file = *dir_ / c.name;
    std::ofstream(file, std::ios::binary) << bytes;

    auto clip = decode_audio_file(file);
    auto recording = decode_file_to_recording(file, MAX_AUDIO_SECONDS);
    if (!c.opens) {
      ASSERT_FALSE(clip.ok());
      EXPECT_EQ(clip.error(), DecodeError::no_audio());
      ASSERT_FALSE(recording.ok());
      EXPECT_EQ(recording.error(), DecodeError::no_audio());
      continue;
    }
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, 22050u);
    EXPECT_EQ(clip->samples.size(), 22050u);
    EXPECT_GT(rms(clip->samples), 0.08);
    ASSERT_TRUE(recording.ok()) << recording.error().message();
    EXPECT_EQ(recording->seconds, 1.0);
    EXPECT_TRUE(recording->wav == encode_recording(clip.value())) << "the WAV bytes differ";
  }
}

// What decoding gives is held about once at its peak: the recording's
// blocks are copied into the WAV one by one, each freed as it goes, and the
// room for the WAV is only reserved (filling it first held both at once).
TEST_F(DecodeFiles, TheResultIsHeldAboutOnceAtThePeak) {
  auto warm = decode_audio_bytes(write_wav(std::vector<float>(100, 0.25f), 16000), "wav");
  ASSERT_TRUE(warm.ok());  // the decoding module loaded, so it is not counted
  auto recording_flac = testing::silent_flac(48000, 1200, false, *dir_ / "peak-recording.flac");
  auto answer_flac = testing::silent_flac(48000, 300, false, *dir_ / "peak-answer.flac");
  ASSERT_TRUE(recording_flac && answer_flac);
  const fs::path file = *dir_ / "twenty-minutes.flac";
  std::ofstream(file, std::ios::binary) << *recording_flac;

  std::size_t recording_bytes = 0;
  const auto recording_peak = testing::peak_growth_during([&] {
    auto recording = decode_file_to_recording(file, MAX_AUDIO_SECONDS);
    ASSERT_TRUE(recording.ok()) << recording.error().message();
    recording_bytes = recording->wav.size();
  });
  std::size_t answer_bytes = 0;
  const auto answer_peak = testing::peak_growth_during([&] {
    auto clip = decode_wav_bytes(*answer_flac, AnswerLimit{});
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    answer_bytes = clip->samples.size() * sizeof(float);
  });
  EXPECT_EQ(recording_bytes, 44u + 2 * 1200 * 16000);
  EXPECT_EQ(answer_bytes, 4u * 300 * 48000);
  if (!recording_peak || !answer_peak) GTEST_SKIP() << "this system does not tell the peak memory";
  // 38 MB and 58 MB: a 4 MiB block and the decoder's own buffers are well
  // under half of either.
  EXPECT_LT(static_cast<double>(*recording_peak), 1.5 * static_cast<double>(recording_bytes));
  EXPECT_LT(static_cast<double>(*answer_peak), 1.5 * static_cast<double>(answer_bytes));
}

// A stream that declares 0 Hz has no length to bound it by: it is refused
// before its packets are read, so a large one holds nothing. A CAF whose
// rate is 0.0 (named .wav, as such files come) is no audio; a WAV or AIFF
// header with rate 0 is refused by the container reader itself.
TEST_F(DecodeFiles, ZeroRateStreamsAreRefusedAtOnce) {
  // Two minutes of tone (4 MB of 16-bit samples) with the rate field of
  // each container's header zeroed.
  struct Case {
    const char* name;
    const char* made_as;
    const char* args;
    std::size_t rate_at, rate_size;
    DecodeError refusal;
  };
  const Case cases[] = {
      {"zero-rate-caf.wav", "zero-rate-src.caf", "-c:a pcm_s16le", 20, 8, DecodeError::no_audio()},
      {"zero-rate.aiff", "zero-rate-src.aiff", "-c:a pcm_s16be", 28, 10,
       DecodeError::unsupported("Invalid data found when processing input")},
      {"zero-rate.wav", "zero-rate-src.wav", "-c:a pcm_s16le", 24, 4,
       DecodeError::unsupported("Invalid data found when processing input")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path made = ffmpeg(c.made_as, tone(16000, 1, 125.0), c.args);
    std::string bytes;
    {
      std::ifstream in(made, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    ASSERT_GT(bytes.size(), 4000000u);
    bytes.replace(c.rate_at, c.rate_size, std::string(c.rate_size, '\0'));
    const fs::path file = *dir_ / c.name;
    std::ofstream(file, std::ios::binary) << bytes;
    // Once to have the decoding module loaded, once to see what it held.
    auto first = decode_audio_file(file);
    ASSERT_FALSE(first.ok());
    Result<AudioClip, DecodeError> decoded = err(DecodeError::no_audio());
    const auto peak = testing::peak_growth_during([&] { decoded = decode_audio_file(file); });
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), c.refusal);
    auto recording = decode_file_to_recording(file, MAX_AUDIO_SECONDS);
    ASSERT_FALSE(recording.ok());
    EXPECT_EQ(recording.error(), c.refusal);
    // The samples alone would be 8 MB as floats.
    if (peak) {
      EXPECT_LT(*peak, 2u << 20);
    }
  }
}

// Memory goes by samples, not by seconds: at a high rate the longest file
// is shorter than four hours. A file that says it is longer than it may be
// is refused before anything is decoded, so a few KB claiming an hour at
// 384 kHz cost nothing; the same at 48 kHz is refused by its hours.
TEST_F(DecodeFiles, HighRatesAreBoundedBySamplesNotSeconds) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t claimed;  // samples the header says; 0: left as made
    std::string refusal;    // empty: decodes
  };
  const Case cases[] = {
      {384000, 3600ull * 384000, "sound longer than 30 minutes at 384000 Hz is not supported"},
      {192000, 3601ull * 192000, "sound longer than 60 minutes at 192000 Hz is not supported"},
      {48000, (4 * 3600ull + 1) * 48000, "sound longer than 4 hours is not supported"},
      {384000, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " " + std::to_string(c.claimed));
    auto flac = testing::silent_flac(c.rate, 2, true, *dir_ / "made.flac");
    ASSERT_TRUE(flac);
    if (c.claimed != 0) {
      ASSERT_TRUE(testing::relabel_flac_length(*flac, c.claimed));
    }
    const fs::path file = *dir_ / ("silence-" + std::to_string(c.rate) + "-" + std::to_string(c.claimed) + ".flac");
    std::ofstream(file, std::ios::binary) << *flac;
    Result<AudioClip, DecodeError> decoded = err(DecodeError::no_audio());
    const auto peak = testing::peak_growth_during([&] { decoded = decode_audio_file(file); });
    if (c.refusal.empty()) {
      ASSERT_TRUE(decoded.ok()) << decoded.error().message();
      EXPECT_EQ(decoded->rate, c.rate);
      EXPECT_EQ(decoded->samples.size(), 2u * c.rate);
      continue;
    }
    ASSERT_FALSE(decoded.ok());
    EXPECT_EQ(decoded.error(), DecodeError::unsupported(c.refusal));
    if (peak) {
      EXPECT_LT(*peak, 64u << 20);
    }
  }
}

// Converted while decoded, an opened file is bounded by its length alone:
// four hours at any rate, or whatever the caller allows, refused before
// decoding when the header says so and the moment decoding passes it when
// the header does not.
TEST_F(DecodeFiles, RecordingsAreBoundedByLengthAtAnyRate) {
  struct Case {
    std::uint32_t rate;
    std::uint64_t claimed;  // samples the header says; 0: no length given
    double max_seconds;
    std::string refusal;  // empty: opens
  };
  const Case cases[] = {
      {384000, 3600ull * 384000, MAX_AUDIO_SECONDS, ""},
      {384000, (4 * 3600ull + 1) * 384000, MAX_AUDIO_SECONDS, "sound longer than 4 hours is not supported"},
      {1000, (4 * 3600ull + 1) * 1000, MAX_AUDIO_SECONDS, "sound longer than 4 hours is not supported"},
      {384000, 0, 1.5, "sound longer than 1.5 seconds is not supported"},
      {48000, 0, 120.0, ""},
      {48000, 0, 1.0, "sound longer than 1 second is not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, claimed " + std::to_string(c.claimed) + ", at most " +
                 std::to_string(c.max_seconds) + " s");
    auto flac = testing::silent_flac(c.rate, 2, c.claimed != 0, *dir_ / "made.flac");
    ASSERT_TRUE(flac);
    if (c.claimed != 0) {
      ASSERT_TRUE(testing::relabel_flac_length(*flac, c.claimed));
    }
    const fs::path file = *dir_ / "bounded.flac";
    std::ofstream(file, std::ios::binary) << *flac;
    auto recording = decode_file_to_recording(file, c.max_seconds);
    if (c.refusal.empty()) {
      ASSERT_TRUE(recording.ok()) << recording.error().message();
      EXPECT_EQ(recording->seconds, 2.0);
      EXPECT_EQ(recording->wav.size(), 44u + 2 * 32000);
      continue;
    }
    ASSERT_FALSE(recording.ok());
    EXPECT_EQ(recording.error(), DecodeError::unsupported(c.refusal));
  }
}

// A spoken answer is kept at its own rate up to the caller's highest, and
// converted down to that while decoded above it; longer sound than the
// caller takes gives the caller's refusal.
TEST(DecodeWavBytes, HighRatesAreConvertedAndLengthIsTheCallersLimit) {
  const fs::path scratch = fs::temp_directory_path() / ("talvio-answer-" + std::to_string(::getpid()) + ".flac");
  struct Case {
    std::uint32_t rate;
    double max_seconds;
    std::uint32_t kept_rate;  // 0: refused as too long
  };
  const Case cases[] = {
      {384000, 600.0, 48000},
      {48000, 600.0, 48000},
      {24000, 600.0, 24000},
      {384000, 1.0, 0},
      {24000, 1.0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, at most " + std::to_string(c.max_seconds) + " s");
    auto flac = testing::silent_flac(c.rate, 2, false, scratch);
    ASSERT_TRUE(flac);
    const AnswerLimit limit{c.max_seconds, 48000, ProviderError::bad_answer("too long")};
    auto clip = decode_wav_bytes(*flac, limit);
    if (c.kept_rate == 0) {
      ASSERT_FALSE(clip.ok());
      EXPECT_EQ(clip.error(), ProviderError::bad_answer("too long"));
      continue;
    }
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, c.kept_rate);
    EXPECT_EQ(clip->samples.size(), 2u * c.kept_rate);
  }
}

// A limit built with its defaults takes what read-aloud takes: answers up
// to ten minutes, kept at their rate up to 48 kHz and converted down above
// it; a longer one is refused as a bad answer.
TEST(DecodeWavBytes, TheDefaultLimitIsReadAloudsOwn) {
  const fs::path scratch = fs::temp_directory_path() / ("talvio-default-" + std::to_string(::getpid()) + ".flac");
  struct Case {
    std::uint32_t rate;
    double seconds;
    std::uint32_t kept_rate;  // 0: refused as too long
  };
  const Case cases[] = {{24000, 2.0, 24000}, {96000, 2.0, 48000}, {24000, 601.0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.seconds) + " s");
    auto flac = testing::silent_flac(c.rate, c.seconds, false, scratch);
    ASSERT_TRUE(flac);
    auto clip = decode_wav_bytes(*flac, AnswerLimit{});
    if (c.kept_rate == 0) {
      ASSERT_FALSE(clip.ok());
      EXPECT_EQ(clip.error().kind, ProviderError::Kind::BadAnswer);
      EXPECT_EQ(clip.error().text, "the audio of the answer is longer than the limit of 10 minutes");
      continue;
    }
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->rate, c.kept_rate);
    EXPECT_EQ(clip->samples.size(), static_cast<std::size_t>(c.seconds * c.kept_rate));
  }
}

// An answer is judged by what it comes to: a sample or two above 48 kHz may
// convert down to none, which is no answer, as an empty one is.
TEST(DecodeWavBytes, AnswersThatComeToNoSamplesAreNoAnswer) {
  struct Case {
    std::size_t samples;
    std::uint32_t rate;
    std::size_t kept;  // 0: no answer
    std::uint32_t kept_rate;
  };
  const Case cases[] = {
      {1, 96000, 0, 0}, {1, 384000, 0, 0}, {7, 384000, 0, 0},
      {2, 96000, 1, 48000}, {8, 384000, 1, 48000}, {1, 24000, 1, 24000}, {1, 48000, 1, 48000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.samples) + " at " + std::to_string(c.rate) + " Hz");
    auto clip = decode_wav_bytes(write_wav(std::vector<float>(c.samples, 0.5f), c.rate), kAnswer);
    if (c.kept == 0) {
      ASSERT_FALSE(clip.ok()) << clip->samples.size() << " samples at " << clip->rate;
      EXPECT_EQ(clip.error(), ProviderError::no_answer());
      continue;
    }
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->samples.size(), c.kept);
    EXPECT_EQ(clip->rate, c.kept_rate);
  }
}

TEST(DecodeWavBytes, ForReadAloud) {
  const std::vector<float> x{0.0f, 0.5f, -0.5f, 0.25f};
  auto clip = decode_wav_bytes(write_wav(x, 24000), kAnswer);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->rate, 24000u);
  ASSERT_EQ(clip->samples.size(), 4u);
  for (std::size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(clip->samples[i], x[i], 1e-4f);

  auto none = decode_wav_bytes(write_wav({}, 24000), kAnswer);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().kind, ProviderError::Kind::NoAnswer);

  auto bad = decode_wav_bytes("definitely not audio, just some bytes of text here", kAnswer);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().kind, ProviderError::Kind::BadAnswer);
  EXPECT_EQ(bad.error().text.rfind("this is not an audio format Talvio reads: ", 0), 0u);
}

// WAVs that are not the plain 16-bit mono a speech service sends go to the
// decoder as before; the plain ones are read as they stand.
TEST(DecodeWavBytes, WhatIsNotPlainGoesThroughTheDecoder) {
  const std::vector<float> x{0.0f, 0.5f, -0.5f, 0.25f};
  const std::string plain = write_wav(x, 24000);
  auto with = [&](std::size_t at, std::string bytes) {
    std::string w = plain;
    w.replace(at, bytes.size(), bytes);
    return w;
  };
  struct Case {
    const char* what;
    std::string wav;
    std::size_t samples;
    std::uint32_t rate;
  };
  for (const Case& c : {
           Case{"plain", plain, 4, 24000},
           Case{"data size 0, sound behind it", with(40, std::string(4, '\0')), 4, 24000},
           Case{"stereo", with(22, std::string("\x02\x00", 2)) /* two frames */, 2, 24000},
       }) {
    SCOPED_TRACE(c.what);
    auto clip = decode_wav_bytes(c.wav, kAnswer);
    ASSERT_TRUE(clip.ok()) << clip.error().message();
    EXPECT_EQ(clip->samples.size(), c.samples);
    EXPECT_EQ(clip->rate, c.rate);
  }
  // Our own reader gives the samples exactly (each divided by 32767).
  auto clip = decode_wav_bytes(plain, kAnswer);
  ASSERT_TRUE(clip.ok());
  EXPECT_EQ(clip->samples[1], std::round(0.5f * 32767.0f) / 32767.0f);
}

TEST(AudioFileName, Table) {
  const std::pair<const char*, bool> cases[] = {
      {"Talk.MP3", true},       {"talk.Wave", true},         {"dir/talk.webm", true},
      {"talk.opus", true},      {"talk.txt", false},         {"talk", false},
      {"talk.mp3.txt", false},  {".wav", false},             {"folder.wav/talk", false},
      {"talk.", false},         {"talk.m4a", true},          {"talk.caf", false},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(is_audio_file_name(name), want) << name;
}

}  // namespace
}  // namespace talvio
