// The sound libraries are mapped only once a device layer or an output is
// made: a program that links the core but records and plays nothing never
// loads libpulse.
#include <gtest/gtest.h>

#include <string>

#include "audio/pulse_host.hpp"
#include "audio/sound_module.hpp"
#include "util/own_module.hpp"
#include "mapped.hpp"

namespace {

using talvio::test_support::mapped;

TEST(SoundModule, LoadsTheSoundLibrariesOnFirstUseOnly) {
  EXPECT_FALSE(mapped("libpulse")) << "sound libraries mapped before any sound was used";
  EXPECT_FALSE(mapped(talvio::kSoundModuleFile));

  // Making the layer and the output connects to nothing yet.
  auto host = talvio::make_pulse_host();
  ASSERT_NE(host, nullptr);
  EXPECT_NE(talvio::default_audio_output(), nullptr);

  EXPECT_TRUE(mapped(talvio::kSoundModuleFile));
  EXPECT_TRUE(mapped("libpulse"));
  std::string why;
  EXPECT_NE(talvio::sound_module(&why), nullptr) << why;
}

TEST(OwnModule, SaysWhyAModuleCannotBeUsed) {
  struct Case {
    const char* file;
    int version;
    const char* why;
  };
  for (const Case& c : {
           Case{"libtalvio-no-such-module.so", talvio::SoundModule::kVersion, "was not found"},
           Case{talvio::kSoundModuleFile, talvio::SoundModule::kVersion + 1, "is not this build's module"},
       }) {
    std::string why;
    EXPECT_EQ(talvio::load_own_module(c.file, talvio::kSoundModuleEntry, c.version, why), nullptr) << c.file;
    EXPECT_NE(why.find(c.why), std::string::npos) << why;
  }
}

}  // namespace
