// What the stop of a recording and the end of its page share, beside the
// slot of the running recording (Services::recording). Only the recording
// commands and the wind-up's calls into them touch it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace talvio {
class CaptureHandle;
}

namespace talvio::desktop {

// A recording taken out of the running slot and not stopped yet.
struct TakenRecording {
  std::shared_ptr<CaptureHandle> handle;
  std::uint64_t generation = 0;
  // The page that started it, which owns what it becomes.
  std::uint64_t page = 0;
};

struct RecordingStops {
  // Held by a stop from taking the capture until its recording is in the
  // registry: a wind-up that runs meanwhile waits for it, and so finds the
  // recording there instead of neither running nor held.
  std::mutex stopping;
  // Recordings taken out of their slot as their page ended, until a wind-up
  // stops them: that page's own, or the program's end, which may come
  // first. Locks, in this order only: `stopping`, `taken_mutex`, the
  // recording slot's.
  std::mutex taken_mutex;
  std::vector<TakenRecording> taken_at_page_end;
};

}  // namespace talvio::desktop
