// Playback over PulseAudio: one threaded main loop per output stream. The
// stream is mono float at the default sink's rate (the server spreads it
// over the sink's channels); each clip is converted to that rate when
// appended, by one kept converter per clip rate.
//
// Only sound is written, never silence: after the last clip the stream is
// drained, and once the server reports it played out (plus the device's own
// buffer) the queue is idle and the stream corked, so neither the program
// nor the server does any work while nothing plays.
//
// No call of the queue waits for the server: cork, flush and drain are sent
// and their answers come back on the main loop's thread. A server that went
// away (its context or the stream failed) makes the queue failed for good.
#include <pulse/pulseaudio.h>

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/playback.hpp"
#include "audio/pulse_host.hpp"
#include "audio/resample.hpp"

namespace talvio {

namespace {

// The server's buffer for the stream. A long one means few wake-ups of
// both sides while reading; a pause (cork) and a stop (flush) still act at
// once, since the server drops or holds what it buffered.
constexpr pa_usec_t kBufferLength = 1000 * 1000;
// Sound buffered before the server starts playing: short, so that the
// first sound does not wait for the buffer to fill.
constexpr pa_usec_t kStartLength = 10 * 1000;
// Opening waits at most this long for the server, so that the playback
// thread of a frozen server ends by itself.
constexpr pa_usec_t kOpenLimit = 10 * 1000 * 1000;
// A device buffer reported longer than this is not waited for.
constexpr pa_usec_t kLongestDeviceWait = 2 * 1000 * 1000;
// Callers waiting for the idle queue; beyond this many, the oldest is
// woken early (it checks again and waits anew).
constexpr std::size_t kMostIdleWaiters = 64;

std::string pulse_text(int code) {
  const char* t = pa_strerror(code);
  return t ? t : "unknown PulseAudio error";
}

class PulseQueue final : public PlaybackQueue {
 public:
  ~PulseQueue() override { close(); }

  // Connects to the server and opens the stream on the default sink,
  // corked until the first clip.
  std::optional<std::string> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::string("the sound server's main loop could not be created");
    if (pa_threaded_mainloop_start(loop_) < 0) return std::string("the sound server's main loop could not start");
    Locked lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Talvio");
    if (!context_) return std::string("no connection to the sound server could be made");
    open_timer_ = pa_context_rttime_new(context_, pa_rtclock_now() + kOpenLimit, &PulseQueue::on_open_limit, this);
    auto failed = open_locked();
    if (open_timer_) {
      pa_threaded_mainloop_get_api(loop_)->time_free(open_timer_);
      open_timer_ = nullptr;
    }
    return failed;
  }

  void close() {
    std::lock_guard life(life_);
    if (!loop_) return;
    {
      Locked lock(loop_);
      if (device_timer_) {
        pa_threaded_mainloop_get_api(loop_)->time_free(device_timer_);
        device_timer_ = nullptr;
      }
      if (stream_) {
        pa_stream_set_write_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (context_) {
        pa_context_set_state_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
        context_ = nullptr;
      }
      clips_.clear();
      written_.clear();
      wake_waiters();
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  void append(AudioClip clip) override {
    if (clip.rate == 0) return;
    // Converted before any lock, so the main loop never waits for it.
    std::vector<float> samples = clip.rate == rate_ ? std::move(clip.samples) : convert(clip);
    std::lock_guard life(life_);
    if (!loop_) return;
    Locked lock(loop_);
    if (!usable()) return;
    clips_.push_back(Queued{std::move(samples), 0});
    idle_ = false;
    const std::size_t writable = pa_stream_writable_size(stream_);
    fill(writable == static_cast<std::size_t>(-1) ? 0 : writable);
    apply_cork();
  }

  void pause() override { set_paused(true); }
  void play() override { set_paused(false); }

  void clear() override {
    std::vector<std::function<void()>> wake;
    {
      std::lock_guard life(life_);
      if (!loop_) return;
      Locked lock(loop_);
      if (!usable()) return;
      clips_.clear();
      written_.clear();
      ++epoch_;  // answers to drains sent before this are about dropped sound
      forget(pa_stream_flush(stream_, nullptr, nullptr));
      idle_ = true;
      apply_cork();
      wake.swap(waiters_);
    }
    for (auto& w : wake) w();
  }

  std::size_t pending() override {
    std::lock_guard life(life_);
    if (!loop_) return 0;
    Locked lock(loop_);
    return clips_.size() + written_.size();
  }

  std::optional<std::string> failure() override {
    std::lock_guard life(life_);
    if (!loop_) return std::string("the output was closed");
    Locked lock(loop_);
    return failure_;
  }

  void when_idle(std::function<void()> wake) override {
    std::function<void()> early;
    {
      std::lock_guard life(life_);
      bool now = !loop_;
      if (loop_) {
        Locked lock(loop_);
        now = failure_ || (clips_.empty() && written_.empty());
        if (!now) {
          waiters_.push_back(std::move(wake));
          if (waiters_.size() > kMostIdleWaiters) {
            early = std::move(waiters_.front());
            waiters_.erase(waiters_.begin());
          }
        }
      }
      if (!now && !early) return;
    }
    if (early) early();
    else if (wake) wake();
  }

 private:
  struct Queued {
    std::vector<float> samples;
    std::size_t pos;  // samples written so far
  };

  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  // ---- opening (main loop locked) ----

  std::optional<std::string> open_locked() {
    pa_context_set_state_callback(context_, &PulseQueue::on_context_state, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return "no sound server: " + pulse_text(pa_context_errno(context_));
    }
    while (true) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return "no sound server: " + pulse_text(pa_context_errno(context_));
      if (open_late_) return late_text();
      pa_threaded_mainloop_wait(loop_);
    }
    if (!await(pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* self) {
              auto* q = static_cast<PulseQueue*>(self);
              if (info && info->default_sink_name) q->sink_name_ = info->default_sink_name;
              pa_threaded_mainloop_signal(q->loop_, 0);
            },
            this))) {
      return late_text();
    }
    if (sink_name_.empty()) return std::string("no output device");
    if (!await(pa_context_get_sink_info_by_name(
            context_, sink_name_.c_str(),
            [](pa_context*, const pa_sink_info* info, int eol, void* self) {
              auto* q = static_cast<PulseQueue*>(self);
              if (eol == 0 && info) {
                q->rate_ = info->sample_spec.rate;
                q->have_sink_ = true;
              }
              if (eol != 0 || info) pa_threaded_mainloop_signal(q->loop_, 0);
            },
            this))) {
      return late_text();
    }
    if (!have_sink_) return "the output device " + sink_name_ + " is not available";
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, rate_, 1};
    if (!pa_sample_spec_valid(&spec)) return std::string("the output device's configuration cannot be used");
    pa_channel_map mono;
    pa_channel_map_init_mono(&mono);
    stream_ = pa_stream_new(context_, "Read-aloud", &spec, &mono);
    if (!stream_) return "the output stream could not be built: " + pulse_text(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulseQueue::on_stream_state, this);
    pa_stream_set_write_callback(stream_, &PulseQueue::on_write, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kBufferLength, &spec));
    attr.prebuf = static_cast<std::uint32_t>(pa_usec_to_bytes(kStartLength, &spec));
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    if (pa_stream_connect_playback(stream_, sink_name_.c_str(), &attr, PA_STREAM_START_CORKED, nullptr, nullptr) < 0) {
      return "the output stream could not be started: " + pulse_text(pa_context_errno(context_));
    }
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        return "the output stream could not be started: " + pulse_text(pa_context_errno(context_));
      }
      if (open_late_) return late_text();
      pa_threaded_mainloop_wait(loop_);
    }
    // Failures before this point are the opening's; from here on they make
    // the queue failed.
    opened_ = true;
    return std::nullopt;
  }

  static std::string late_text() {
    return "the sound server did not answer within " + std::to_string(kOpenLimit / 1000000) + " s";
  }

  // Waits for an operation of the opening; false when the opening ran out
  // of time.
  bool await(pa_operation* op) {
    if (!op) return true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !open_late_) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
    return !open_late_;
  }

  static void on_open_limit(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    q->open_late_ = true;
    pa_threaded_mainloop_signal(q->loop_, 0);
  }

  // ---- state changes (main loop thread, locked) ----

  static void on_context_state(pa_context* c, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    const pa_context_state_t state = pa_context_get_state(c);
    if (!PA_CONTEXT_IS_GOOD(state)) q->lose("the sound server went away: " + pulse_text(pa_context_errno(c)));
    pa_threaded_mainloop_signal(q->loop_, 0);
  }

  static void on_stream_state(pa_stream* s, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    const pa_stream_state_t state = pa_stream_get_state(s);
    if (!PA_STREAM_IS_GOOD(state)) {
      q->lose("the output stream ended: " + pulse_text(pa_context_errno(pa_stream_get_context(s))));
    }
    pa_threaded_mainloop_signal(q->loop_, 0);
  }

  // The output is gone: nothing queued will be heard.
  void lose(std::string why) {
    if (!opened_ || failure_) return;
    failure_ = std::move(why);
    wake_waiters();
  }

  bool usable() const { return stream_ && opened_ && !failure_; }

  // ---- writing (locked) ----

  static void on_write(pa_stream*, std::size_t nbytes, void* self) { static_cast<PulseQueue*>(self)->fill(nbytes); }

  // Writes up to `nbytes` of queued sound; once everything is written, asks
  // the server to tell when it has played it out.
  void fill(std::size_t nbytes) {
    if (!usable()) return;
    constexpr std::size_t frame = sizeof(float);
    while (nbytes >= frame && !clips_.empty()) {
      Queued& front = clips_.front();
      const std::size_t frames = std::min(nbytes / frame, front.samples.size() - front.pos);
      if (frames > 0) {
        if (pa_stream_write(stream_, front.samples.data() + front.pos, frames * frame, nullptr, 0, PA_SEEK_RELATIVE) <
            0) {
          return;
        }
        front.pos += frames;
        nbytes -= frames * frame;
        write_index_ += static_cast<std::int64_t>(frames * frame);
      }
      if (front.pos >= front.samples.size()) {
        written_.push_back(write_index_);
        clips_.pop_front();
      }
    }
    maybe_drain();
  }

  void maybe_drain() {
    if (!usable() || draining_ || !clips_.empty() || written_.empty()) return;
    if (drained_to_ >= write_index_ && drained_epoch_ == epoch_) return;
    pa_operation* op = pa_stream_drain(stream_, &PulseQueue::on_drained, this);
    if (!op) return;
    pa_operation_unref(op);
    draining_ = true;
    drain_mark_ = write_index_;
    drain_epoch_ = epoch_;
  }

  // Everything written before the drain was sent has left the server; it
  // is heard once the device's buffer has played it too.
  static void on_drained(pa_stream* s, int success, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    q->draining_ = false;
    if (!q->usable()) return;
    if (!success || q->drain_epoch_ != q->epoch_) {
      // Timed out (a paused or frozen server) or about dropped sound: ask
      // again for what is still to be heard.
      q->maybe_drain();
      return;
    }
    q->drained_to_ = q->drain_mark_;
    q->drained_epoch_ = q->drain_epoch_;
    pa_operation* op = pa_stream_update_timing_info(s, &PulseQueue::on_device_timing, self);
    if (op) {
      pa_operation_unref(op);
      q->timing_mark_ = q->drain_mark_;
      q->timing_epoch_ = q->drain_epoch_;
    } else {
      q->heard(q->drain_mark_, q->drain_epoch_);
    }
  }

  static void on_device_timing(pa_stream* s, int success, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    if (!q->usable()) return;
    pa_usec_t wait = 0;
    if (const pa_timing_info* ti = success ? pa_stream_get_timing_info(s) : nullptr) {
      wait = std::min<pa_usec_t>(ti->sink_usec, kLongestDeviceWait);
    }
    if (wait < 1000) {
      q->heard(q->timing_mark_, q->timing_epoch_);
      return;
    }
    if (q->device_timer_) pa_threaded_mainloop_get_api(q->loop_)->time_free(q->device_timer_);
    q->device_timer_ = pa_context_rttime_new(q->context_, pa_rtclock_now() + wait, &PulseQueue::on_device_played, q);
    if (!q->device_timer_) q->heard(q->timing_mark_, q->timing_epoch_);
  }

  static void on_device_played(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* q = static_cast<PulseQueue*>(self);
    api->time_free(e);
    if (q->device_timer_ == e) q->device_timer_ = nullptr;
    if (q->usable()) q->heard(q->timing_mark_, q->timing_epoch_);
  }

  // The clips that end at or before `mark` were heard.
  void heard(std::int64_t mark, std::uint64_t epoch) {
    if (epoch != epoch_) return;
    while (!written_.empty() && written_.front() <= mark) written_.pop_front();
    if (clips_.empty() && written_.empty()) {
      idle_ = true;
      apply_cork();
      wake_waiters();
    } else {
      maybe_drain();
    }
  }

  // ---- cork and pause (locked) ----

  void set_paused(bool paused) {
    std::lock_guard life(life_);
    if (!loop_) return;
    Locked lock(loop_);
    paused_ = paused;
    if (usable()) apply_cork();
  }

  // The stream is corked while the user paused or nothing is queued.
  void apply_cork() {
    const bool want = paused_ || idle_;
    if (want == corked_) return;
    forget(pa_stream_cork(stream_, want ? 1 : 0, nullptr, nullptr));
    corked_ = want;
  }

  static void forget(pa_operation* op) {
    if (op) pa_operation_unref(op);
  }

  void wake_waiters() {
    std::vector<std::function<void()>> wake;
    wake.swap(waiters_);
    for (auto& w : wake) w();
  }

  std::vector<float> convert(const AudioClip& clip) {
    const ClipResampler* converter = nullptr;
    {
      std::lock_guard lock(converters_mutex_);
      auto [at, fresh] = converters_.try_emplace(clip.rate, clip.rate, rate_);
      (void)fresh;
      converter = &at->second;  // map nodes stay put; never erased
    }
    return converter->convert(clip.samples);
  }

  // Held by every call from outside for its whole (short) length, so that
  // the closing cannot free the main loop under it.
  std::mutex life_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_time_event* open_timer_ = nullptr;
  pa_time_event* device_timer_ = nullptr;
  bool open_late_ = false;
  bool opened_ = false;
  std::string sink_name_;
  bool have_sink_ = false;
  std::uint32_t rate_ = 48000;

  std::optional<std::string> failure_;
  std::deque<Queued> clips_;           // not yet written to the end
  std::deque<std::int64_t> written_;   // stream positions (bytes) where written clips end
  std::int64_t write_index_ = 0;
  std::uint64_t epoch_ = 0;            // raised by every clear
  bool paused_ = false;
  bool idle_ = true;
  bool corked_ = true;                 // as opened
  bool draining_ = false;
  std::int64_t drain_mark_ = 0;
  std::uint64_t drain_epoch_ = 0;
  std::int64_t drained_to_ = 0;
  std::uint64_t drained_epoch_ = 0;
  std::int64_t timing_mark_ = 0;
  std::uint64_t timing_epoch_ = 0;
  std::vector<std::function<void()>> waiters_;

  std::mutex converters_mutex_;
  std::map<std::uint32_t, ClipResampler> converters_;  // by clip rate
};

class PulseStream final : public OutputStream {
 public:
  explicit PulseStream(std::shared_ptr<PulseQueue> q) : queue_(std::move(q)) {}
  ~PulseStream() override { queue_->close(); }
  std::shared_ptr<PlaybackQueue> queue() override { return queue_; }

 private:
  std::shared_ptr<PulseQueue> queue_;
};

class PulseOutput final : public AudioOutput {
 public:
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    auto queue = std::make_shared<PulseQueue>();
    if (auto failure = queue->open()) {
      queue->close();
      return err(std::move(*failure));
    }
    std::unique_ptr<OutputStream> stream = std::make_unique<PulseStream>(std::move(queue));
    return stream;
  }
};

}  // namespace

std::shared_ptr<AudioOutput> make_pulse_output() { return std::make_shared<PulseOutput>(); }

}  // namespace talvio
