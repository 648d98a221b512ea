// The decoding libraries are mapped only once something is decoded: a
// program that links the core but decodes nothing never loads them.
#include <gtest/gtest.h>

#include <string>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "mapped.hpp"
#include "testing/wav_fixture.hpp"

namespace {

using talvio::test_support::mapped;

// 16-bit mono 16 kHz, four samples.
std::string tiny_wav() {
  const std::int16_t samples[] = {0, 16384, -16384, 0};
  return talvio::testing::pcm16_wav(
      talvio::testing::pcm16_samples(4, [&samples](std::uint32_t i) { return samples[i]; }), 16000);
}

TEST(DecodeModule, LoadsTheDecodingLibrariesOnFirstUseOnly) {
  EXPECT_FALSE(mapped("libavformat")) << "decoding libraries mapped before any decoding";
  EXPECT_FALSE(mapped(talvio::kDecodeModuleFile));

  // A speech service's plain WAV is read without them.
  auto clip = talvio::decode_wav_bytes(tiny_wav(), {600.0, 48000, talvio::ProviderError::bad_answer("too long")});
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->rate, 16000u);
  EXPECT_EQ(clip->samples, (std::vector<float>{0.0f, 16384 / 32767.0f, -16384 / 32767.0f, 0.0f}));
  EXPECT_FALSE(mapped(talvio::kDecodeModuleFile));

  auto decoded = talvio::decode_audio_bytes(tiny_wav(), "wav");
  ASSERT_TRUE(decoded.ok()) << decoded.error().message();
  EXPECT_EQ(decoded->samples.size(), 4u);

  EXPECT_TRUE(mapped(talvio::kDecodeModuleFile));
  EXPECT_TRUE(mapped("libavformat"));
  std::string why;
  EXPECT_NE(talvio::decode_module(&why), nullptr) << why;
}

}  // namespace
