// How often the shell loads the page again after its render process ended,
// and when it turns to the stand-in page or stops.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/page_recovery.hpp"

using talvio::desktop::PageRecovery;
using Step = PageRecovery::Step;

namespace {

TEST(PageRecovery, BoundsReloadsWithinTheWindowThenFallsBackThenStops) {
  constexpr auto R = Step::Reload;
  constexpr auto F = Step::ShowFallback;
  constexpr auto G = Step::GiveUp;
  struct Case {
    std::string what;
    bool has_fallback;
    std::vector<int> ends_at_seconds;
    std::vector<Step> steps;
  };
  // In the sliding case the end at 60 no longer counts the one at 0, 61 drops 1 and 62 drops 2. At
  // 63 the ends at 60, 61 and 62 all still count, so it is the fourth and gives up.
  const std::vector<Case> cases = {
      {"one crash is reloaded", true, {5}, {R}},
      {"dying at once every time: three reloads, then the stand-in page, which gets three of its own, then stop",
       true,
       {0, 1, 2, 3, 4, 5, 6, 7, 8, 9},
       {R, R, R, F, R, R, R, G, G, G}},
      {"without a stand-in page the fourth quick end stops the reloads", false, {0, 1, 2, 3, 4}, {R, R, R, G, G}},
      {"ends spread wider than the window are each reloaded", false, {0, 40, 80, 120, 160, 200}, {R, R, R, R, R, R}},
      {"the window slides: an end a full minute after the first no longer counts it",
       false,
       {0, 1, 2, 60, 61, 62, 63},
       {R, R, R, R, R, R, G}},
      {"a fourth end within the minute counts the three before it", false, {0, 1, 2, 59}, {R, R, R, G}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PageRecovery recovery(c.has_fallback);
    const auto start = PageRecovery::Clock::time_point{} + std::chrono::hours(1);
    std::vector<Step> steps;
    for (int s : c.ends_at_seconds) steps.push_back(recovery.on_render_process_ended(start + std::chrono::seconds(s)));
    EXPECT_EQ(steps, c.steps);
  }
}

TEST(PageRecovery, TellsWhenTheStandInPageIsShown) {
  PageRecovery recovery(true);
  const auto t = PageRecovery::Clock::now();
  // Ends at one and the same instant each count, which uses up the reloads.
  for (int i = 0; i < PageRecovery::kReloadsPerWindow; i++) recovery.on_render_process_ended(t);
  EXPECT_FALSE(recovery.showing_fallback());
  EXPECT_EQ(recovery.on_render_process_ended(t), Step::ShowFallback);
  EXPECT_TRUE(recovery.showing_fallback());
}

}  // namespace
