// The waits of live sessions: how often a running recording's new samples
// are sent, how long the stop waits for the final text, and the realtime
// connection's own limits. The defaults are the product's; tests shorten
// them.
#pragma once

#include <chrono>

#include "dictation/live.hpp"
#include "dictation/realtime.hpp"

namespace talvio::desktop {

struct LiveWaits {
  std::chrono::milliseconds feed_interval = LIVE_FEED_INTERVAL;
  std::chrono::milliseconds finish = LIVE_FINISH_TIMEOUT;
  LiveTimeouts protocol;
};

}  // namespace talvio::desktop
