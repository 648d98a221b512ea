// What the shell does when the page's render process ends while the window
// lives: the page holds nothing the back-end does not also hold (settings,
// history, recordings), so loading it again brings the user back. A page
// that kills its renderer as soon as it runs would reload for ever, so the
// reloads are bounded: more than kReloadsPerWindow ends within kWindow
// switch to the stand-in page (when the build carries one), which gets the
// same bound; past that the shell stops and says so.
#pragma once

#include <chrono>
#include <deque>

namespace talvio::desktop {

class PageRecovery {
 public:
  using Clock = std::chrono::steady_clock;
  enum class Step { Reload, ShowFallback, GiveUp };

  static constexpr int kReloadsPerWindow = 3;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);

  explicit PageRecovery(bool has_fallback) : has_fallback_(has_fallback) {}

  // One end of the render process at `now`; the step to take.
  Step on_render_process_ended(Clock::time_point now);
  bool showing_fallback() const { return on_fallback_; }

 private:
  bool has_fallback_;
  bool on_fallback_ = false;
  bool given_up_ = false;
  std::deque<Clock::time_point> ends_;  // ends of the page now shown, within the window
};

}  // namespace talvio::desktop
