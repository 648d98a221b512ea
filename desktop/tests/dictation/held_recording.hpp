// A recording that its page's end could keep nowhere: every allocation of
// its sealed size fails while the end tries, so it stays held in memory
// and is listed as held.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "alloc_failure.hpp"
#include "fixture.hpp"

namespace talvio::desktop::dictation_suite {

// The listing once the recording is held (one entry when all went well).
inline nlohmann::json hold_a_recording(Fixture& f) {
  f.services->dictation->add_pending(wav_of(1.0), 1.0, f.app->page(), RecordingOrigin::Microphone);
  EXPECT_TRUE(f.services->unsent_key.prefetch(true).ok());
  {
    alloc_failure::FailAllocationsOf failing(wav_of(1.0).size() + kSealedOverhead);
    EXPECT_EQ(f.wind_up(f.app->page()).failed.size(), 1u);
  }
  nlohmann::json listed = f.ok("unsent_list");
  EXPECT_EQ(listed.size(), 1u) << listed.dump();
  if (listed.size() == 1) {
    EXPECT_EQ(listed[0]["held"], true);
  }
  return listed;
}

}  // namespace talvio::desktop::dictation_suite
