/*
 * Counts renderer ends in a sliding window, escalating from reload to fallback to a final,
 * permanent give-up.
 */
#include "app/page_recovery.hpp"

namespace talvio::desktop {

PageRecovery::Step PageRecovery::on_render_process_ended(Clock::time_point now) {
  if (given_up_) return Step::GiveUp;
  while (!ends_.empty() && now - ends_.front() >= kWindow) ends_.pop_front();
  ends_.push_back(now);
  if (static_cast<int>(ends_.size()) <= kReloadsPerWindow) return Step::Reload;
  // The fourth end inside 60 s gets here; without clearing, the fallback's first end would already
  // exceed the bound.
  ends_.clear();
  if (has_fallback_ && !on_fallback_) {
    on_fallback_ = true;
    return Step::ShowFallback;
  }
  given_up_ = true;
  return Step::GiveUp;
}

}  // namespace talvio::desktop
