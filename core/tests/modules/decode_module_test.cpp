// The decoding libraries are mapped only once something is decoded: a
// program that links the core but decodes nothing never loads them.
#include <gtest/gtest.h>

#include <string>

#include "audio/decode.hpp"
#include "audio/decode_module.hpp"
#include "mapped.hpp"

namespace {

using talvio::test_support::mapped;

std::string tiny_wav() {
  // 16-bit mono 16 kHz, four samples.
  std::string w = "RIFF";
  auto u32 = [&w](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
  auto u16 = [&w](std::uint16_t v) { for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
  u32(36 + 8);
  w += "WAVEfmt ";
  u32(16); u16(1); u16(1); u32(16000); u32(32000); u16(2); u16(16);
  w += "data";
  u32(8);
  for (std::int16_t s : {0, 16384, -16384, 0}) u16(static_cast<std::uint16_t>(s));
  return w;
}

TEST(DecodeModule, LoadsTheDecodingLibrariesOnFirstUseOnly) {
  EXPECT_FALSE(mapped("libavformat")) << "decoding libraries mapped before any decoding";
  EXPECT_FALSE(mapped(talvio::kDecodeModuleFile));

  auto clip = talvio::decode_wav_bytes(tiny_wav());
  ASSERT_TRUE(clip.ok()) << clip.error().message();
  EXPECT_EQ(clip->rate, 16000u);
  EXPECT_EQ(clip->samples.size(), 4u);

  EXPECT_TRUE(mapped(talvio::kDecodeModuleFile));
  EXPECT_TRUE(mapped("libavformat"));
  std::string why;
  EXPECT_NE(talvio::decode_module(&why), nullptr) << why;
}

}  // namespace
