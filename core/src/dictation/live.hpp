// The feeding side of a live transcription: the session a recording's live
// slot holds, the conversion of captured sound into the 16 kHz 16-bit
// blocks the realtime client sends, and the two ways a session ends
// (closed and dropped, or finished for its final text).
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "audio/capture.hpp"
#include "audio/resample.hpp"
#include "dictation/realtime.hpp"

namespace talvio {

// The pause before every feed step.
inline constexpr std::chrono::milliseconds LIVE_FEED_INTERVAL = std::chrono::milliseconds(100);
// The longest wait for the final text when the recording stops.
inline constexpr std::chrono::milliseconds LIVE_FINISH_TIMEOUT = std::chrono::seconds(15);

struct LiveFeed {
  // From the capture's rate to 16 kHz; made on the first non-empty block.
  std::optional<Resampler> resampler;
  std::unique_ptr<LiveAudioSender> sender;
  std::shared_ptr<LiveTask> task;
};

// What the live slot holds: the feed, the generation of the recording it
// belongs to, and how many of that recording's samples it has fed.
class LiveSession {
 public:
  LiveFeed feed;
  std::uint64_t generation = 0;
  std::uint64_t position = 0;
};

// One captured sample as sent: clamped to [-1, 1], times 32767 in single
// precision, cut toward zero; NaN gives 0.
std::int16_t live_sample(float value);

// A copy of the capture's samples from `position` on (empty at or past the
// end), taken under the buffer's lock.
std::vector<float> samples_since(const CaptureHandle& capture, std::uint64_t position);

// Resamples (the resampler is made with the first non-empty call's rate and
// kept), converts and queues. Never waits, never fails.
void live_feed(LiveFeed& feed, std::span<const float> samples, std::uint32_t rate);
// Converts and queues samples already at 16 kHz.
void live_feed_final(LiveFeed& feed, std::span<const float> samples);

// Cancels the socket task (the connection is dropped without a close
// frame) and releases the feed.
void live_close(LiveFeed& feed);

// Sends the resampler's last samples, ends the audio and waits for the
// final text at most `limit`; when the time is over the task is cancelled
// and the result is Timeout.
boost::asio::awaitable<LiveResult> live_finish(LiveFeed feed, std::chrono::milliseconds limit = LIVE_FINISH_TIMEOUT);

}  // namespace talvio
