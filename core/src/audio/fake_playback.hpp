// A playback layer on a virtual clock for tests: clips are "heard" only as
// the test advances the clock; opening can fail or hang on request.
#pragma once

#include <chrono>
#include <functional>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/playback.hpp"

namespace talvio {

class FakeAudioOutput final : public AudioOutput, public std::enable_shared_from_this<FakeAudioOutput> {
 public:
  using Clock = std::chrono::milliseconds;

  // The next openings fail with this text (none: they succeed).
  void fail_opening(std::optional<std::string> text);
  // Openings block until `release_opening` (a hung sound server).
  void hang_opening(bool hang);
  void release_opening();

  // The streams open now fail with this text (the sound server went away):
  // their clips are lost and their waiters woken; later openings work.
  void fail_output(std::string text);

  // Moves the virtual clock: unpaused clips play for that long.
  void advance(Clock by);
  // Plays everything queued to its end (when not paused).
  void finish_all();

  // What the tests look at.
  std::size_t openings() const;   // successful ones
  // Blocks until `n` openings have begun in all, hung ones included
  // (bounded by `limit`).
  bool wait_opening_begun(std::size_t n, std::chrono::milliseconds limit) const;
  std::size_t open_streams() const;
  bool paused() const;
  std::size_t pending() const;
  std::vector<AudioClip> appended() const;  // every clip ever appended, in order
  std::size_t clears() const;
  // Blocks until at least `n` clips were appended in all (bounded by `limit`).
  bool wait_appended(std::size_t n, std::chrono::milliseconds limit) const;

  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override;

 private:
  friend class FakeQueue;
  struct Playing {
    Clock left;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<std::string> fail_;
  bool hang_ = false;
  std::size_t openings_ = 0;
  std::size_t begun_ = 0;
  std::size_t open_streams_ = 0;
  bool paused_ = false;
  std::deque<Playing> queue_;
  std::vector<AudioClip> appended_;
  std::size_t clears_ = 0;
  std::size_t failed_upto_ = 0;  // streams opened up to this one failed
  std::string failure_;
  std::size_t lost_ = 0;
  std::vector<std::function<void()>> waiters_;

  void append(AudioClip clip);
  std::size_t pending_of(std::size_t stream);
  std::optional<std::string> failure_of(std::size_t stream);
  void when_idle(std::size_t stream, std::function<void()> wake);
  // Takes the waiters when nothing plays (locked); the caller wakes them.
  std::vector<std::function<void()>> idle_waiters();
  void set_paused(bool paused);
  void clear();
  void stream_closed();
};

}  // namespace talvio
