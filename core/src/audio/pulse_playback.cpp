// Playback over PulseAudio: one threaded main loop per output stream. The
// stream runs at the default sink's rate and channel count; each mono clip
// is converted to that rate when appended and written to every channel.
// Between clips the stream is fed silence, so it never runs dry and the
// server's read position tells which clips have been heard.
#include <pulse/pulseaudio.h>

#include <deque>
#include <optional>
#include <string>
#include <mutex>
#include <span>
#include <vector>

#include "audio/playback.hpp"
#include "audio/pulse_host.hpp"
#include "audio/resample.hpp"

namespace talvio {

namespace {

constexpr pa_usec_t kTargetLatency = 100 * 1000;

std::string pulse_text(int code) {
  const char* t = pa_strerror(code);
  return t ? t : "unknown PulseAudio error";
}

class PulseQueue final : public PlaybackQueue {
 public:
  ~PulseQueue() override { close(); }

  // Connects to the server and opens the stream on the default sink.
  std::optional<std::string> open() {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return std::string("the sound server's main loop could not be created");
    if (pa_threaded_mainloop_start(loop_) < 0) return std::string("the sound server's main loop could not start");
    Locked lock(loop_);
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Talvio");
    if (!context_) return std::string("no connection to the sound server could be made");
    pa_context_set_state_callback(context_, &PulseQueue::on_signal, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return "no sound server: " + pulse_text(pa_context_errno(context_));
    }
    while (true) {
      pa_context_state_t state = pa_context_get_state(context_);
      if (state == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(state)) return "no sound server: " + pulse_text(pa_context_errno(context_));
      pa_threaded_mainloop_wait(loop_);
    }
    // The default sink and its configuration.
    std::string sink;
    await(pa_context_get_server_info(
        context_,
        [](pa_context*, const pa_server_info* info, void* self) {
          auto* q = static_cast<PulseQueue*>(self);
          if (info && info->default_sink_name) q->sink_name_ = info->default_sink_name;
          pa_threaded_mainloop_signal(q->loop_, 0);
        },
        this));
    if (sink_name_.empty()) return std::string("no output device");
    await(pa_context_get_sink_info_by_name(
        context_, sink_name_.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* self) {
          auto* q = static_cast<PulseQueue*>(self);
          if (eol == 0 && info) {
            q->sink_spec_ = info->sample_spec;
            q->sink_map_ = info->channel_map;
            q->have_sink_ = true;
          }
          if (eol != 0 || info) pa_threaded_mainloop_signal(q->loop_, 0);
        },
        this));
    if (!have_sink_) return "the output device " + sink_name_ + " is not available";
    pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, sink_spec_.rate, sink_spec_.channels};
    if (!pa_sample_spec_valid(&spec)) return std::string("the output device's configuration cannot be used");
    channels_ = spec.channels;
    rate_ = spec.rate;
    stream_ = pa_stream_new(context_, "Read-aloud", &spec, &sink_map_);
    if (!stream_) return "the output stream could not be built: " + pulse_text(pa_context_errno(context_));
    pa_stream_set_state_callback(stream_, &PulseQueue::on_stream_signal, this);
    pa_stream_set_write_callback(stream_, &PulseQueue::on_write, this);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kTargetLatency, &spec));
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_INTERPOLATE_TIMING |
                                                      PA_STREAM_AUTO_TIMING_UPDATE);
    if (pa_stream_connect_playback(stream_, sink_name_.c_str(), &attr, flags, nullptr, nullptr) < 0) {
      return "the output stream could not be started: " + pulse_text(pa_context_errno(context_));
    }
    while (true) {
      pa_stream_state_t state = pa_stream_get_state(stream_);
      if (state == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(state)) {
        return "the output stream could not be started: " + pulse_text(pa_context_errno(context_));
      }
      pa_threaded_mainloop_wait(loop_);
    }
    return std::nullopt;
  }

  void close() {
    if (!loop_) return;
    {
      Locked lock(loop_);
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
    }
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
    loop_ = nullptr;
  }

  void append(AudioClip clip) override {
    if (clip.rate == 0 || !loop_) return;
    // Converted before the lock so the output thread never waits for it.
    std::vector<float> samples =
        clip.rate == rate_ ? std::move(clip.samples) : resample(clip.samples, clip.rate, rate_);
    Locked lock(loop_);
    if (!stream_) return;
    clips_.push_back(Queued{std::move(samples), 0});
  }

  void pause() override { cork(true); }
  void play() override { cork(false); }

  void clear() override {
    if (!loop_) return;
    Locked lock(loop_);
    if (!stream_) return;
    clips_.clear();
    written_.clear();
    await(pa_stream_flush(stream_, &PulseQueue::on_success, this));
    // The flush moved the server's write position back to its read position.
    await(pa_stream_update_timing_info(stream_, &PulseQueue::on_success, this));
    if (const pa_timing_info* ti = pa_stream_get_timing_info(stream_); ti && !ti->write_index_corrupt) {
      write_index_ = ti->write_index;
    }
  }

  std::size_t pending() override {
    if (!loop_) return 0;
    Locked lock(loop_);
    if (!stream_) return 0;
    await(pa_stream_update_timing_info(stream_, &PulseQueue::on_success, this));
    std::int64_t heard = 0;
    if (const pa_timing_info* ti = pa_stream_get_timing_info(stream_); ti && !ti->read_index_corrupt) {
      const pa_sample_spec* spec = pa_stream_get_sample_spec(stream_);
      heard = ti->read_index - static_cast<std::int64_t>(pa_usec_to_bytes(ti->sink_usec, spec));
    }
    while (!written_.empty() && written_.front() <= heard) written_.pop_front();
    return clips_.size() + written_.size();
  }

 private:
  struct Queued {
    std::vector<float> samples;
    std::size_t pos;
  };

  struct Locked {
    explicit Locked(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
    ~Locked() { pa_threaded_mainloop_unlock(loop); }
    pa_threaded_mainloop* loop;
  };

  static void on_signal(pa_context*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseQueue*>(self)->loop_, 0);
  }
  static void on_stream_signal(pa_stream*, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseQueue*>(self)->loop_, 0);
  }
  static void on_success(pa_stream*, int, void* self) {
    pa_threaded_mainloop_signal(static_cast<PulseQueue*>(self)->loop_, 0);
  }

  // Waits (lock held, released while waiting) for an operation to finish.
  void await(pa_operation* op) {
    if (!op) return;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) pa_threaded_mainloop_wait(loop_);
    pa_operation_unref(op);
  }

  void cork(bool corked) {
    if (!loop_) return;
    Locked lock(loop_);
    if (!stream_) return;
    await(pa_stream_cork(stream_, corked ? 1 : 0, &PulseQueue::on_success, this));
  }

  static void on_write(pa_stream* s, std::size_t nbytes, void* self) { static_cast<PulseQueue*>(self)->fill(s, nbytes); }

  // Runs on the main loop's thread with its lock held.
  void fill(pa_stream* s, std::size_t nbytes) {
    const std::size_t frame = sizeof(float) * channels_;
    std::size_t frames = nbytes / frame;
    if (frames == 0) return;
    void* data = nullptr;
    std::size_t size = frames * frame;
    if (pa_stream_begin_write(s, &data, &size) < 0 || !data) return;
    frames = size / frame;
    auto* out = static_cast<float*>(data);
    for (std::size_t f = 0; f < frames; ++f) {
      float v = 0.0f;
      while (!clips_.empty() && clips_.front().pos >= clips_.front().samples.size()) finish_front(f * frame);
      if (!clips_.empty()) v = clips_.front().samples[clips_.front().pos++];
      for (unsigned c = 0; c < channels_; ++c) out[f * channels_ + c] = v;
    }
    while (!clips_.empty() && clips_.front().pos >= clips_.front().samples.size()) finish_front(frames * frame);
    pa_stream_write(s, data, frames * frame, nullptr, 0, PA_SEEK_RELATIVE);
    write_index_ += static_cast<std::int64_t>(frames * frame);
  }

  void finish_front(std::size_t offset) {
    written_.push_back(write_index_ + static_cast<std::int64_t>(offset));
    clips_.pop_front();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::string sink_name_;
  pa_sample_spec sink_spec_{};
  pa_channel_map sink_map_{};
  bool have_sink_ = false;
  unsigned channels_ = 1;
  std::uint32_t rate_ = 48000;
  std::deque<Queued> clips_;
  // Stream positions (bytes) where written clips end, oldest first.
  std::deque<std::int64_t> written_;
  std::int64_t write_index_ = 0;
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
