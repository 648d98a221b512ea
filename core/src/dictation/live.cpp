#include "dictation/live.hpp"

#include <cmath>
#include <mutex>

#include "audio/audio_clip.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio {

std::int16_t live_sample(float value) {
  if (std::isnan(value)) return 0;
  const float clamped = value < -1.0f ? -1.0f : (value > 1.0f ? 1.0f : value);
  const float scaled = clamped * 32767.0f;
  // Within [-32767, 32767] after the clamp, so the cast is defined; it cuts
  // toward zero.
  return static_cast<std::int16_t>(scaled);
}

std::vector<float> samples_since(const CaptureHandle& capture, std::uint64_t position) {
  const auto& buffer = capture.buffer();
  if (!buffer) return {};
  std::lock_guard lock(buffer->mutex);
  if (position >= buffer->samples.size()) return {};
  return std::vector<float>(buffer->samples.begin() + static_cast<std::ptrdiff_t>(position), buffer->samples.end());
}

namespace {

void queue_block(LiveFeed& feed, std::span<const float> samples) {
  if (samples.empty() || !feed.sender) return;
  AudioBlock block;
  block.reserve(samples.size());
  for (float s : samples) block.push_back(live_sample(s));
  feed.sender->push(std::move(block));
}

}  // namespace

void live_feed(LiveFeed& feed, std::span<const float> samples, std::uint32_t rate) {
  if (samples.empty()) return;
  if (!feed.resampler) feed.resampler = resampler_new(rate, TARGET_SAMPLE_RATE);
  const std::vector<float> out = resampler_push(*feed.resampler, samples);
  queue_block(feed, out);
}

void live_feed_final(LiveFeed& feed, std::span<const float> samples) { queue_block(feed, samples); }

void live_close(LiveFeed& feed) {
  if (feed.task) feed.task->cancel();
  feed.task.reset();
  feed.sender.reset();
  feed.resampler.reset();
}

boost::asio::awaitable<LiveResult> live_finish(LiveFeed feed, std::chrono::milliseconds limit) {
  if (feed.resampler) {
    const std::vector<float> rest = resampler_flush(*feed.resampler);
    live_feed_final(feed, rest);
  }
  // Closing the queue tells the service the audio has ended.
  feed.sender.reset();
  if (!feed.task) co_return err(ProviderError::network("the live transcription is not running"));
  auto task = feed.task;
  auto result = co_await task->result(limit);
  if (!result) {
    task->cancel();
    co_return err(ProviderError::timeout());
  }
  co_return std::move(*result);
}

}  // namespace talvio
