/*
 * Simulates an audio output whose clips play only as fast as the caller advances them. Each
 * successful opening gives a stream with its own queue object, but these all forward to one list
 * of remaining clip lengths in the output. Shortening or emptying that list collects the idle
 * callbacks that became due, which run once the mutex is released. The opening's number tells
 * queues cut off by a failure from those opened after it.
 */
#include "audio/fake_playback.hpp"

namespace talvio {

class FakeQueue final : public PlaybackQueue {
 public:
  FakeQueue(std::shared_ptr<FakeAudioOutput> owner, std::size_t id) : owner_(std::move(owner)), id_(id) {}
  void append(AudioClip clip) override {
    // After a failure the clip is dropped and does not show up in appended().
    if (!owner_->failure_of(id_)) owner_->append(std::move(clip));
  }
  // Pausing belongs to the output, not to one opening, so it holds for the other queues too.
  void pause() override { owner_->set_paused(true); }
  void play() override { owner_->set_paused(false); }
  void clear() override {
    if (!owner_->failure_of(id_)) owner_->clear();
  }
  std::size_t pending() override { return owner_->pending_of(id_); }
  std::optional<std::string> failure() override { return owner_->failure_of(id_); }
  void when_idle(std::function<void()> wake) override { owner_->when_idle(id_, std::move(wake)); }

 private:
  std::shared_ptr<FakeAudioOutput> owner_;
  std::size_t id_;  // which opening made it
};

namespace {

class FakeStream final : public OutputStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioOutput> owner, std::size_t id, std::function<void()> on_close)
      : queue_(std::make_shared<FakeQueue>(std::move(owner), id)), on_close_(std::move(on_close)) {}
  ~FakeStream() override { on_close_(); }
  std::shared_ptr<PlaybackQueue> queue() override { return queue_; }

 private:
  std::shared_ptr<PlaybackQueue> queue_;
  std::function<void()> on_close_;
};

}  // namespace

void FakeAudioOutput::fail_opening(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  fail_ = std::move(text);
}

void FakeAudioOutput::hang_opening(bool hang) {
  std::lock_guard lock(mutex_);
  hang_ = hang;
}

void FakeAudioOutput::release_opening() {
  std::lock_guard lock(mutex_);
  hang_ = false;
  changed_.notify_all();
}

Result<std::unique_ptr<OutputStream>, std::string> FakeAudioOutput::open_default_output() {
  std::unique_lock lock(mutex_);
  ++begun_;
  changed_.notify_all();
  // begun_ is raised before this wait so that wait_opening_begun sees an opening that hangs.
  // Waiting gives up the lock, and fail_ is read only afterwards, so a failure set during the hang
  // still counts.
  changed_.wait(lock, [&] { return !hang_; });
  if (fail_) return err(*fail_);
  ++openings_;
  ++open_streams_;
  auto self = shared_from_this();
  // The closure shares ownership of the output, which is therefore still there when the stream's
  // destructor reports the closing.
  std::unique_ptr<OutputStream> stream = std::make_unique<FakeStream>(self, openings_, [self] { self->stream_closed(); });
  return stream;
}

void FakeAudioOutput::stream_closed() {
  std::lock_guard lock(mutex_);
  --open_streams_;
}

void FakeAudioOutput::append(AudioClip clip) {
  std::lock_guard lock(mutex_);
  // Rounded down to whole milliseconds: 24000 samples at 48000 give 500. A rate of 0 counts as no
  // length, avoiding a division by zero.
  const auto ms = clip.rate == 0 ? 0 : static_cast<long long>(clip.samples.size()) * 1000 / clip.rate;
  queue_.push_back({Clock(ms)});
  appended_.push_back(std::move(clip));
  changed_.notify_all();
}

void FakeAudioOutput::set_paused(bool paused) {
  std::lock_guard lock(mutex_);
  paused_ = paused;
}

namespace {
void wake_all(std::vector<std::function<void()>> waiters) {
  for (auto& w : waiters) w();
}
}  // namespace

// The caller must hold mutex_. The swap empties the list, so a waiter runs once per registration.
std::vector<std::function<void()>> FakeAudioOutput::idle_waiters() {
  std::vector<std::function<void()>> out;
  if (queue_.empty()) out.swap(waiters_);
  return out;
}

void FakeAudioOutput::clear() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    queue_.clear();
    ++clears_;
    wake = idle_waiters();
  }
  // Run without the lock, because a waiter may call back into methods that take it.
  wake_all(std::move(wake));
}

void FakeAudioOutput::advance(Clock by) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (paused_) return;
    while (!queue_.empty() && by.count() > 0) {
      Playing& front = queue_.front();
      // With 300 and 500 ms queued, advancing by 400 drops the first clip, leaves 100 to spend and
      // cuts the second to 400. A clip with exactly `by` left is dropped too.
      if (front.left > by) {
        front.left -= by;
        break;
      }
      by -= front.left;
      queue_.pop_front();
    }
    wake = idle_waiters();
  }
  wake_all(std::move(wake));
}

void FakeAudioOutput::finish_all() {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    if (!paused_) queue_.clear();
    wake = idle_waiters();
  }
  wake_all(std::move(wake));
}

void FakeAudioOutput::fail_output(std::string text) {
  std::vector<std::function<void()>> wake;
  {
    std::lock_guard lock(mutex_);
    // Cuts off the openings made so far; a later one gets a higher number and works on the emptied
    // list.
    failed_upto_ = openings_;
    failure_ = std::move(text);
    // Saved before the list is emptied, as pending_of goes on reporting it for the failed queues.
    lost_ = queue_.size();
    queue_.clear();
    wake.swap(waiters_);
  }
  wake_all(std::move(wake));
}

std::size_t FakeAudioOutput::pending_of(std::size_t stream) {
  std::lock_guard lock(mutex_);
  return stream <= failed_upto_ ? lost_ : queue_.size();
}

std::optional<std::string> FakeAudioOutput::failure_of(std::size_t stream) {
  std::lock_guard lock(mutex_);
  if (stream <= failed_upto_) return failure_;
  return std::nullopt;
}

void FakeAudioOutput::when_idle(std::size_t stream, std::function<void()> wake) {
  {
    std::lock_guard lock(mutex_);
    // Test and registration share one lock, so the list cannot drain between them and leave the
    // waiter uncalled. With nothing queued, or a failed opening, wake runs at once on the calling
    // thread.
    if (stream > failed_upto_ && !queue_.empty()) {
      waiters_.push_back(std::move(wake));
      return;
    }
  }
  wake();
}

std::size_t FakeAudioOutput::openings() const {
  std::lock_guard lock(mutex_);
  return openings_;
}
std::size_t FakeAudioOutput::open_streams() const {
  std::lock_guard lock(mutex_);
  return open_streams_;
}
bool FakeAudioOutput::paused() const {
  std::lock_guard lock(mutex_);
  return paused_;
}
std::size_t FakeAudioOutput::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}
std::vector<AudioClip> FakeAudioOutput::appended() const {
  std::lock_guard lock(mutex_);
  return appended_;
}
std::size_t FakeAudioOutput::clears() const {
  std::lock_guard lock(mutex_);
  return clears_;
}
bool FakeAudioOutput::wait_opening_begun(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, limit, [&] { return begun_ >= n; });
}
bool FakeAudioOutput::wait_appended(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  // Clips already played or cleared still count, since appended_ keeps them; false means the limit
  // passed first.
  return changed_.wait_for(lock, limit, [&] { return appended_.size() >= n; });
}

}  // namespace talvio
