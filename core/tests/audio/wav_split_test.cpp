/*
 * Pins down the 16-bit mono WAV format and the splitting of sound at quiet places. Small helpers
 * build WAV bytes field by field, so the reader is tested on input the program's own writer never
 * gives, while the writer is checked at fixed byte offsets. Further tests join the two: a round
 * trip, and the rule for which bytes count as the program's own WAV. The split tests work in
 * sample indexes, where a part is a half-open pair of start and end, and compare the split with
 * the shortcut that predicts a single part.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "audio/resample.hpp"
#include "audio/split.hpp"

namespace talvio {
namespace {

// Goes from the byte at + 3 down to at, so the first byte in the string ends lowest: 80 3E 00 00
// gives 16000. The cast to unsigned char keeps bytes from 0x80 up from being sign-extended over
// the higher bits. All four bytes must lie inside the string, as nothing is checked here.
std::uint32_t u32_at(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}
std::int16_t i16_at(const std::string& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<unsigned char>(b[at]) |
                                   (static_cast<unsigned char>(b[at + 1]) << 8));
}
std::string le32(std::uint32_t v) {
  std::string s;
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  return s;
}
std::string le16(std::uint16_t v) { return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)}; }

// The size field holds the body's length without the pad byte: a body of 3 bytes says 3 and takes
// 4, which puts the next chunk on an even offset.
std::string chunk(const std::string& id, const std::string& body, bool pad = true) {
  std::string c = id + le32(static_cast<std::uint32_t>(body.size())) + body;
  if (pad && body.size() % 2) c.push_back('\0');
  return c;
}
// Gives the 16-byte form of the format chunk. The byte rate and the block size are derived from
// the other fields, so 16000 Hz mono with 16 bits gives 32000 and 2.
std::string fmt_body(std::uint16_t tag, std::uint16_t channels, std::uint32_t rate,
                     std::uint16_t bits) {
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<std::uint16_t>(channels * bits / 8)) + le16(bits);
}
// The size after RIFF is left at 0. Tests that expect such bytes to be read therefore also show
// that the reader does not depend on this field.
std::string riff(const std::string& chunks) { return "RIFF" + le32(0) + "WAVE" + chunks; }

TEST(WriteWav, Header) {
  const std::string empty = write_wav({}, 16000);
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  // The size field leaves out the 8 bytes before its own end: 44 - 8 = 36. With one second of
  // sound it is 36 + 32000 = 32036, as checked below.
  EXPECT_EQ(u32_at(empty, 4), 36u);
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32_at(empty, 16), 16u);
  EXPECT_EQ(u32_at(empty, 24), 16000u);
  EXPECT_EQ(empty.substr(36, 4), "data");
  EXPECT_EQ(u32_at(empty, 40), 0u);

  const std::string second = write_wav(std::vector<float>(16000, 0.0f), 16000);
  EXPECT_EQ(second.size(), 44u + 32000u);
  EXPECT_EQ(u32_at(second, 40), 32000u);
  // Offset 28 is the byte rate. It equals the data size at offset 40 here because the sound lasts
  // exactly one second.
  EXPECT_EQ(u32_at(second, 28), 32000u);
  EXPECT_EQ(u32_at(second, 4), 32036u);
}

// Values are limited to -1..1, scaled by 32767 and rounded with halves away from zero: 0.5 gives
// 16383.5 and so 16384. The lowest value written is -32767, never -32768, and NaN becomes 0. The
// live path cuts instead of rounding, so the two conversions differ by one for 0.5.
TEST(WriteWav, ClampsAndRounds) {
  struct Case {
    float in;
    std::int16_t out;
  };
  const Case cases[] = {{1.0f, 32767},  {-1.0f, -32767}, {1.5f, 32767},  {-7.0f, -32767},
                        {0.5f, 16384},  {-0.5f, -16384}, {0.0f, 0},      {-0.0f, 0},
                        {std::nanf(""), 0}, {std::numeric_limits<float>::infinity(), 32767},
                        {1.0f / 32767.0f, 1}, {0.5f / 32767.0f, 1}, {0.49f / 32767.0f, 0}};
  std::vector<float> in;
  for (const auto& c : cases) in.push_back(c.in);
  const std::string wav = write_wav(in, 8000);
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(i16_at(wav, 44 + 2 * i), cases[i].out) << "input " << cases[i].in;
}

TEST(ReadWav, RoundTripGivesSixteenBitValues) {
  const std::vector<float> in{0.0f, 0.5f, -1.0f, 1.0f, 0.123f};
  const auto clip = read_wav(write_wav(in, 22050));
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->rate, 22050u);
  // Compared exactly, so the reader must divide by the same 32767 the writer multiplies by. 0.5
  // comes back as 16384 / 32767, slightly above what went in.
  const std::vector<float> want{0.0f, 16384 / 32767.0f, -1.0f, 1.0f,
                                static_cast<float>(std::round(0.123f * 32767.0f)) / 32767.0f};
  EXPECT_EQ(clip->samples, want);
  // -32768 / 32767 lies just below -1 and is not limited on reading. Code that takes samples from
  // the reader has to allow for that.
  EXPECT_LT(pcm16_to_f32(le16(0x8000))[0], -1.0f);
}

TEST(ReadWav, RefusesWhatIsNotSixteenBitMonoPcm) {
  // A valid data chunk shared by the cases, so that a refusal comes from the part each case
  // changes.
  const std::string data = chunk("data", le16(1) + le16(2));
  const std::string refused[] = {
      riff(chunk("fmt ", fmt_body(1, 2, 16000, 16)) + data),       // stereo
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 8)) + data),        // 8-bit
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 24)) + data),       // 24-bit
      riff(chunk("fmt ", fmt_body(3, 1, 16000, 32)) + data),       // float
      riff(chunk("fmt ", fmt_body(0xFFFE, 1, 16000, 16)) + data),  // extensible
      riff(data + chunk("fmt ", fmt_body(1, 1, 16000, 16))),       // data first
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 16).substr(0, 14)) + data),  // short fmt
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 16))),              // no data chunk
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + "dat"),      // cut header
      std::string("RIFF") + le32(0) + "WAVE" + "1234",
      std::string("RIFX") + le32(0) + "WAVE" + chunk("fmt ", fmt_body(1, 1, 16000, 16)) + data,
      std::string("RIFF") + le32(0) + "AVI " + chunk("fmt ", fmt_body(1, 1, 16000, 16)) + data,
      "", "RIFF"};
  for (std::size_t i = 0; i < std::size(refused); ++i)
    EXPECT_FALSE(read_wav(refused[i]).has_value()) << "case " << i;
}

TEST(ReadWav, SkipsOddChunksAndReadsCutData) {
  const std::string fmt = chunk("fmt ", fmt_body(1, 1, 8000, 16));
  // An unknown chunk of odd size with its pad byte, then a later fmt chunk
  // replacing the first.
  const std::string odd = chunk("LIST", "abc");
  // The first fmt chunk would be refused if it were judged on its own, so the format may be
  // checked only once the later one has replaced it. If the pad byte after the 3-byte LIST body
  // were not skipped, the next chunk header would be read one byte too early.
  const auto clip = read_wav(riff(chunk("fmt ", fmt_body(1, 2, 1, 8)) + odd + fmt +
                                  chunk("data", le16(32767) + le16(0))));
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->rate, 8000u);
  EXPECT_EQ(clip->samples, (std::vector<float>{1.0f, 0.0f}));

  // Data cut off: the bytes present, an odd last byte dropped.
  std::string cut = riff(fmt + "data" + le32(100) + le16(32767) + le16(32767) + "x");
  const auto partial = read_wav(cut);
  ASSERT_TRUE(partial.has_value());
  // The header claims 100 bytes but 5 follow: two samples of 2 bytes, and the single x.
  EXPECT_EQ(partial->samples.size(), 2u);

  // A rate of 0 is passed on unchanged.
  const auto zero = read_wav(riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + chunk("data", "")));
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->rate, 0u);
  EXPECT_TRUE(zero->samples.empty());
}

TEST(EncodeRecording, ResamplesToSixteenKilohertz) {
  const std::string wav = encode_recording({std::vector<float>(48000, 0.25f), 48000});
  const auto clip = read_wav(wav);
  ASSERT_TRUE(clip.has_value());
  EXPECT_EQ(clip->rate, 16000u);
  EXPECT_EQ(clip->samples.size(), 16000u);
  // Looks at the middle of the clip, away from the edges where a resampling filter meets the start
  // or end of the sound. The tolerance is about three 16-bit steps.
  EXPECT_NEAR(clip->samples[8000], 0.25f, 1e-4f);
}

// Gives the inner cut positions, leaving out the end of the last part. Writing i + 1 < size keeps
// an empty list from wrapping around, as size() - 1 would.
std::vector<std::uint64_t> cuts(const std::vector<AudioPart>& parts) {
  std::vector<std::uint64_t> out;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) out.push_back(parts[i].second);
  return out;
}

// Checks that the parts cover 0 to n without gap or overlap. A failed ASSERT here leaves only this
// helper, not the calling test, so tests that index into the parts assert the count themselves.
void expect_contiguous(const std::vector<AudioPart>& parts, std::uint64_t n) {
  ASSERT_FALSE(parts.empty());
  EXPECT_EQ(parts.front().first, 0u);
  EXPECT_EQ(parts.back().second, n);
  for (std::size_t i = 1; i < parts.size(); ++i) EXPECT_EQ(parts[i].first, parts[i - 1].second);
}

TEST(SplitAudio, SilenceCutsAtTheFirstWindowOfTheStretch) {
  const std::vector<float> silence(56 * 16000, 0.0f);
  const auto parts = split_audio(silence, 16000, 54.0);
  expect_contiguous(parts, silence.size());
  ASSERT_EQ(parts.size(), 2u);
  // The limit is 864 000 samples and the search covers the last 3 s before it, from 816 000. In
  // silence the windows tie and the first wins; the cut falls in its middle, 160 samples in, at
  // 816 160.
  EXPECT_EQ(parts[0].second, 54u * 16000u - 48000u + 160u);
}

TEST(SplitAudio, CutsAtTheQuietestWindow) {
  // Loud sound with one quiet 20 ms window at 52.5 s, inside the stretch.
  std::vector<float> x(58 * 16000, 0.5f);
  // This is 840 000, which is 75 windows of 320 samples after 816 000, so the zeros fill one
  // window exactly and the cut is expected at 840 160.
  const std::uint64_t quiet = 52 * 16000 + 8000;
  for (std::uint64_t i = quiet; i < quiet + 320; ++i) x[i] = 0.0f;
  // A NaN window is never chosen.
  for (std::uint64_t i = 51 * 16000; i < 51 * 16000 + 320; ++i) x[i] = std::nanf("");
  const auto parts = split_audio(x, 16000, 54.0);
  expect_contiguous(parts, x.size());
  // The stretch starts at 816 000, so windows lie on multiples of 320 from
  // there; 848 000 is one of them.
  EXPECT_EQ(cuts(parts), (std::vector<std::uint64_t>{quiet + 160}));
}

TEST(SplitAudio, LastPartHoldsAtLeastOneSecond) {
  const std::vector<float> x(60 * 16000 + 8000, 0.1f);
  const auto parts = split_audio(x, 16000, 60.0);
  expect_contiguous(parts, x.size());
  ASSERT_EQ(parts.size(), 2u);
  // A cut close to the 60 s limit would leave about half a second. The latest cut allowed is the
  // total less one second: 968 000 - 16 000 = 952 000.
  EXPECT_LE(parts[0].second, 59u * 16000u + 8000u);
  EXPECT_GE(parts[1].second - parts[1].first, 16000u);
}

TEST(SplitAudio, SinglePartCases) {
  const std::vector<float> long_sound(20 * 16000, 0.1f);
  EXPECT_EQ(split_audio(long_sound, 16000, std::numeric_limits<double>::infinity()),
            (std::vector<AudioPart>{{0, long_sound.size()}}));
  EXPECT_EQ(split_audio(long_sound, 16000, 20.0), (std::vector<AudioPart>{{0, long_sound.size()}}));
  EXPECT_EQ(split_audio({}, 16000, 10.0), (std::vector<AudioPart>{{0, 0}}));
  // Empty sound still gives one empty part instead of an empty list, even with a rate and a limit
  // of 0.
  EXPECT_EQ(split_audio({}, 0, 0.0), (std::vector<AudioPart>{{0, 0}}));
}

TEST(SplitAudio, LongSoundGivesPartsWithinTheLimit) {
  const std::vector<float> x(10 * 60 * 16000, 0.2f);
  const auto parts = split_audio(x, 16000, 25.0);
  expect_contiguous(parts, x.size());
  for (const auto& [s, e] : parts) {
    EXPECT_LE(e - s, 25u * 16000u);
    // An empty part would mean that the split made no progress, so each end must lie beyond its
    // start.
    EXPECT_GT(e, s);
  }
  // A NaN or negative limit counts as one second for the part length.
  const std::vector<float> three(3 * 16000 + 100, 0.0f);
  for (double limit : {std::nan(""), -4.0}) {
    const auto p = split_audio(three, 16000, limit);
    expect_contiguous(p, three.size());
    for (const auto& [s, e] : p) {
      EXPECT_LE(e - s, 16000u);
      EXPECT_GT(e, s);
    }
  }
  // Rate 0 is taken as 1 sample per second and still terminates.
  const auto tiny = split_audio(std::vector<float>(10, 0.0f), 0, 2.0);
  expect_contiguous(tiny, 10);
}

// Bytes pass as the program's own WAV only when reading and writing them
// again gives them back unchanged.
TEST(OwnWavSamples, OnlyWhatWriteWavGivesForTheSameSamples) {
  const std::vector<float> samples{0.0f, 0.5f, -0.5f, 1.0f, -1.0f, 0.25f};
  const std::string own = write_wav(samples, 16000);
  EXPECT_EQ(own_wav_samples(own, 16000), std::optional<std::uint64_t>(samples.size()));
  EXPECT_EQ(own_wav_samples(write_wav({}, 16000), 16000), std::optional<std::uint64_t>(0));

  std::string lowest = own;
  lowest[44 + 2] = '\x00';
  lowest[44 + 3] = '\x80';  // -32768 reads back as -32767
  std::string longer = own + le16(7);  // data size no longer matches
  std::string odd = own + "x";
  // Holds the same samples behind an extra LIST chunk. The reader skips such a chunk, but writing
  // the samples again would leave it out, so the bytes do not count as the program's own.
  std::string extra = riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "abcd") +
                           chunk("data", own.substr(44)));
  const std::vector<std::pair<std::string, std::string>> refused{
      {"holds -32768", lowest}, {"data size differs", longer}, {"odd length", odd},
      {"another chunk", extra}, {"too short", own.substr(0, 43)}, {"empty", ""}};
  for (const auto& [what, bytes] : refused) EXPECT_EQ(own_wav_samples(bytes, 16000), std::nullopt) << what;
  EXPECT_EQ(own_wav_samples(own, 48000), std::nullopt) << "another rate";

  // States the rule itself: bytes that are accepted must come out the same after reading and
  // writing. The altered recording is refused above and skipped here.
  for (const auto& bytes : {own, lowest}) {
    if (!own_wav_samples(bytes, 16000)) continue;
    auto clip = read_wav(bytes);
    ASSERT_TRUE(clip);
    EXPECT_EQ(write_wav(clip->samples, 16000), bytes);
  }
}

// Compares the two functions with each other instead of with fixed answers, so a change to the
// limit rules in one has to be made in the other. The cases sit on the borders: 320 000 samples
// fit into 20 s, one more does not.
TEST(FitsOnePart, AgreesWithSplitAudio) {
  struct Case {
    std::uint64_t count;
    std::uint32_t rate;
    double limit;
  };
  const std::vector<Case> cases{{20 * 16000, 16000, 20.0}, {20 * 16000 + 1, 16000, 20.0},
                                {0, 16000, 10.0},          {16000, 16000, std::nan("")},
                                {16001, 16000, 0.5},       {600 * 16000, 16000, std::numeric_limits<double>::infinity()}};
  for (const auto& c : cases) {
    const std::vector<float> sound(c.count, 0.1f);
    EXPECT_EQ(fits_one_part(c.count, c.rate, c.limit), split_audio(sound, c.rate, c.limit).size() == 1)
        << c.count << " samples, limit " << c.limit;
  }
}

}  // namespace
}  // namespace talvio
