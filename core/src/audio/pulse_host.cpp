#include "audio/pulse_host.hpp"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <mutex>

namespace talvio {

AudioHostError pulse_error(int code) {
  using K = AudioHostError::Kind;
  std::string text = pa_strerror(code) ? pa_strerror(code) : "unknown PulseAudio error";
  switch (code) {
    case PA_ERR_ACCESS:
    case PA_ERR_AUTHKEY: return {K::PermissionDenied, std::nullopt};
    case PA_ERR_NOENTITY:
    case PA_ERR_KILLED: return {K::DeviceNotAvailable, std::nullopt};
    case PA_ERR_BUSY: return {K::DeviceBusy, std::nullopt};
    case PA_ERR_CONNECTIONREFUSED:
    case PA_ERR_CONNECTIONTERMINATED:
    case PA_ERR_INVALIDSERVER: return {K::HostNotAvailable, std::move(text)};
    case PA_ERR_INVALID: return {K::InvalidArgument, std::move(text)};
    case PA_ERR_NOTSUPPORTED:
    case PA_ERR_NOTIMPLEMENTED: return {K::UnsupportedOperation, std::move(text)};
    default: return {K::Other, std::move(text)};
  }
}

namespace {

// The capture fragment: one level interval (see LEVEL_REPORT_INTERVAL).
constexpr pa_usec_t kFragmentUsec = 50000;
// How long each connection waits for the server to answer: a frozen server
// would otherwise hold a start (and the recording lock) for libpulse's own
// 30 s, and then look like a machine without a microphone.
constexpr pa_usec_t kAnswerLimit = 5 * 1000 * 1000;

AudioHostError no_answer() {
  AudioHostError e{AudioHostError::Kind::HostNotAvailable,
                   "the sound server did not answer within " + std::to_string(kAnswerLimit / 1000000) + " s"};
  e.timed_out = true;
  return e;
}

// A connection that could not be made. Refused is what a client gets when
// no server listens at the address (none is running, or it is restarting):
// said in those words, since libpulse's own text names only the socket.
AudioHostError not_connected(int code) {
  AudioHostError e = pulse_error(code);
  if (code == PA_ERR_CONNECTIONREFUSED) e.text = "no sound server is running (" + *e.text + ")";
  return e;
}

struct SourceInfo {
  std::string name;
  std::string description;
  pa_sample_spec spec{};
};

// How a source's native format appears to the capture code. The stream
// then asks the server for that format in this machine's byte order; the
// companded 8-bit formats are expanded to 16 bits by the server, and every
// format the capture code has no converter for (24-bit packed or padded
// among them) is asked for as float samples, which the server converts to.
SampleFormat map_format(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8: return SampleFormat::U8;
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW: return SampleFormat::I16;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE: return SampleFormat::I32;
    default: return SampleFormat::F32;
  }
}

pa_sample_format_t request_of(SampleFormat f) {
  switch (f) {
    case SampleFormat::U8: return PA_SAMPLE_U8;
    case SampleFormat::I16: return PA_SAMPLE_S16NE;
    case SampleFormat::I32: return PA_SAMPLE_S32NE;
    default: return PA_SAMPLE_FLOAT32NE;
  }
}

// A short synchronous connection for the queries.
class QueryConnection {
 public:
  ~QueryConnection() {
    if (timer_) pa_mainloop_get_api(ml_)->time_free(timer_);
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (ml_) pa_mainloop_free(ml_);
  }

  // The whole connection, its queries included, waits at most kAnswerLimit
  // for the server.
  std::optional<AudioHostError> connect() {
    ml_ = pa_mainloop_new();
    if (!ml_) return pulse_error(PA_ERR_INTERNAL);
    ctx_ = pa_context_new(pa_mainloop_get_api(ml_), "Talvio");
    if (!ctx_) return pulse_error(PA_ERR_INTERNAL);
    timer_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kAnswerLimit, &QueryConnection::on_late, this);
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return not_connected(pa_context_errno(ctx_));
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) return std::nullopt;
      if (!PA_CONTEXT_IS_GOOD(st)) return not_connected(pa_context_errno(ctx_));
      if (late_) return no_answer();
      if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) return pulse_error(PA_ERR_CONNECTIONTERMINATED);
    }
  }

  // Runs the loop until the operation is done.
  std::optional<AudioHostError> finish(pa_operation* op) {
    if (!op) return pulse_error(pa_context_errno(ctx_));
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (late_) {
        pa_operation_cancel(op);
        pa_operation_unref(op);
        return no_answer();
      }
      if (pa_mainloop_iterate(ml_, 1, nullptr) < 0) {
        pa_operation_unref(op);
        return pulse_error(PA_ERR_CONNECTIONTERMINATED);
      }
    }
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    if (!done) return pulse_error(pa_context_errno(ctx_));
    return std::nullopt;
  }

  Result<std::vector<SourceInfo>, AudioHostError> sources() {
    std::vector<SourceInfo> out;
    auto cb = [](pa_context*, const pa_source_info* i, int eol, void* user) {
      if (eol != 0 || i == nullptr) return;
      // The monitor of an output is not a microphone.
      if (i->monitor_of_sink != PA_INVALID_INDEX) return;
      static_cast<std::vector<SourceInfo>*>(user)->push_back(
          {i->name ? i->name : "", i->description ? i->description : "", i->sample_spec});
    };
    if (auto e = finish(pa_context_get_source_info_list(ctx_, cb, &out))) return err(*e);
    return out;
  }

  Result<std::string, AudioHostError> default_source_name() {
    std::string name;
    auto cb = [](pa_context*, const pa_server_info* i, void* user) {
      if (i && i->default_source_name) *static_cast<std::string*>(user) = i->default_source_name;
    };
    if (auto e = finish(pa_context_get_server_info(ctx_, cb, &name))) return err(*e);
    return name;
  }

 private:
  static void on_late(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* q = static_cast<QueryConnection*>(self);
    api->time_free(e);
    q->timer_ = nullptr;
    q->late_ = true;
  }

  pa_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_time_event* timer_ = nullptr;
  bool late_ = false;
};

// One recording stream on its own threaded main loop, whose thread is the
// callback thread of the capture.
class PulseStream final : public AudioStream {
 public:
  PulseStream(DataCallback on_data, ErrorCallback on_error, SampleFormat format)
      : on_data_(std::move(on_data)), on_error_(std::move(on_error)), format_(format) {}
  ~PulseStream() override { stop(); }

  std::optional<AudioHostError> open(const std::string& source, const InputConfig& config) {
    ml_ = pa_threaded_mainloop_new();
    if (!ml_) return pulse_error(PA_ERR_INTERNAL);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(ml_), "Talvio");
    if (!ctx_) return pulse_error(PA_ERR_INTERNAL);
    pa_context_set_state_callback(ctx_, &PulseStream::context_state, this);
    arm_limit();
    if (pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return not_connected(pa_context_errno(ctx_));
    pa_threaded_mainloop_lock(ml_);
    if (pa_threaded_mainloop_start(ml_) < 0) {
      pa_threaded_mainloop_unlock(ml_);
      return pulse_error(PA_ERR_INTERNAL);
    }
    started_ = true;
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(ctx_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) {
        const int code = pa_context_errno(ctx_);
        pa_threaded_mainloop_unlock(ml_);
        return not_connected(code);
      }
      if (late_) {
        pa_threaded_mainloop_unlock(ml_);
        return no_answer();
      }
      pa_threaded_mainloop_wait(ml_);
    }
    pa_sample_spec ss{request_of(config.format), config.sample_rate,
                      static_cast<std::uint8_t>(config.channels < 1 ? 1 : config.channels)};
    bytes_per_sample_ = pa_sample_size(&ss);
    stream_ = pa_stream_new(ctx_, "Talvio recording", &ss, nullptr);
    if (!stream_) {
      const int code = pa_context_errno(ctx_);
      pa_threaded_mainloop_unlock(ml_);
      return pulse_error(code);
    }
    pa_stream_set_state_callback(stream_, &PulseStream::stream_state, this);
    pa_stream_set_read_callback(stream_, &PulseStream::readable, this);
    // Fragments as long as the level interval: the meter cannot move more
    // often than that anyway, and each fragment wakes both the sound server
    // and us, so shorter ones only cost CPU. Little is lost on stop.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kFragmentUsec, &ss));
    attr.tlength = attr.prebuf = attr.minreq = static_cast<std::uint32_t>(-1);
    const auto flags =
        static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY | PA_STREAM_START_CORKED);
    if (pa_stream_connect_record(stream_, source.c_str(), &attr, flags) < 0) {
      const int code = pa_context_errno(ctx_);
      pa_threaded_mainloop_unlock(ml_);
      return pulse_error(code);
    }
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) {
        const int code = pa_context_errno(ctx_);
        pa_threaded_mainloop_unlock(ml_);
        return pulse_error(code);
      }
      if (late_) {
        pa_threaded_mainloop_unlock(ml_);
        return no_answer();
      }
      pa_threaded_mainloop_wait(ml_);
    }
    ready_ = true;
    pa_threaded_mainloop_unlock(ml_);
    return std::nullopt;
  }

  // Opening and starting the stream wait at most kAnswerLimit in all.
  Status<AudioHostError> play() override {
    pa_threaded_mainloop_lock(ml_);
    pa_operation* op = pa_stream_cork(stream_, 0, &PulseStream::corked, this);
    if (!op) {
      const int code = pa_context_errno(ctx_);
      pa_threaded_mainloop_unlock(ml_);
      return err(pulse_error(code));
    }
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING && !late_) pa_threaded_mainloop_wait(ml_);
    const bool answered = pa_operation_get_state(op) != PA_OPERATION_RUNNING;
    if (!answered) pa_operation_cancel(op);
    pa_operation_unref(op);
    disarm_limit();
    if (!answered) {
      pa_threaded_mainloop_unlock(ml_);
      return err(no_answer());
    }
    const bool ok = cork_ok_;
    const int code = pa_context_errno(ctx_);
    pa_threaded_mainloop_unlock(ml_);
    if (!ok) return err(pulse_error(code));
    return {};
  }

  void stop() override {
    if (!ml_) return;
    if (started_) {
      pa_threaded_mainloop_lock(ml_);
      stopping_ = true;
      disarm_limit();
      if (stream_) {
        pa_stream_set_read_callback(stream_, nullptr, nullptr);
        pa_stream_set_state_callback(stream_, nullptr, nullptr);
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
        stream_ = nullptr;
      }
      if (ctx_) pa_context_set_state_callback(ctx_, nullptr, nullptr);
      pa_threaded_mainloop_unlock(ml_);
      pa_threaded_mainloop_stop(ml_);  // joins the callback thread
    }
    if (ctx_) {
      if (!started_) disarm_limit();
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
      ctx_ = nullptr;
    }
    pa_threaded_mainloop_free(ml_);
    ml_ = nullptr;
  }

 private:
  // The limit's timer runs on the main loop; set before the loop starts,
  // freed under its lock (or before it started).
  void arm_limit() {
    limit_ = pa_context_rttime_new(ctx_, pa_rtclock_now() + kAnswerLimit, &PulseStream::on_late, this);
  }
  void disarm_limit() {
    if (!limit_) return;
    pa_threaded_mainloop_get_api(ml_)->time_free(limit_);
    limit_ = nullptr;
  }
  static void on_late(pa_mainloop_api* api, pa_time_event* e, const struct timeval*, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    api->time_free(e);
    s->limit_ = nullptr;
    s->late_ = true;
    pa_threaded_mainloop_signal(s->ml_, 0);
  }

  // Once the stream ran, a failed context or stream delivers nothing more.
  void lost(int code) {
    AudioHostError e = pulse_error(code);
    e.stream_lost = true;
    on_error_(e);
  }
  static void context_state(pa_context* c, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    const pa_context_state_t st = pa_context_get_state(c);
    if (s->ready_ && !s->stopping_ && !PA_CONTEXT_IS_GOOD(st) && !s->lost_) {
      s->lost_ = true;
      s->lost(pa_context_errno(c));
    }
    pa_threaded_mainloop_signal(s->ml_, 0);
  }
  static void stream_state(pa_stream* st, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    if (s->ready_ && !s->stopping_ && !PA_STREAM_IS_GOOD(pa_stream_get_state(st)) && !s->lost_) {
      s->lost_ = true;
      s->lost(pa_context_errno(s->ctx_));
    }
    pa_threaded_mainloop_signal(s->ml_, 0);
  }
  static void corked(pa_stream*, int success, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    s->cork_ok_ = success != 0;
    pa_threaded_mainloop_signal(s->ml_, 0);
  }
  static void readable(pa_stream* st, std::size_t, void* self) {
    auto* s = static_cast<PulseStream*>(self);
    for (;;) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(st, &data, &bytes) < 0 || bytes == 0) return;
      if (data != nullptr && s->bytes_per_sample_ > 0)
        s->on_data_(SampleBlock{s->format_, data, bytes / s->bytes_per_sample_});
      pa_stream_drop(st);  // a hole (data == nullptr) is dropped as well
    }
  }

  DataCallback on_data_;
  ErrorCallback on_error_;
  SampleFormat format_;
  pa_threaded_mainloop* ml_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  std::size_t bytes_per_sample_ = 0;
  bool started_ = false;
  bool ready_ = false;
  bool stopping_ = false;
  bool cork_ok_ = false;
  bool lost_ = false;  // reported once, whether the stream or the context went first
  pa_time_event* limit_ = nullptr;
  bool late_ = false;
};

class PulseDevice final : public AudioDevice {
 public:
  explicit PulseDevice(SourceInfo info) : info_(std::move(info)) {}
  Result<std::string, AudioHostError> id() const override { return "pulse:" + info_.name; }
  Result<std::string, AudioHostError> name() const override {
    return info_.description.empty() ? info_.name : info_.description;
  }
  bool is_input() const override { return true; }
  Result<InputConfig, AudioHostError> default_input_config() const override {
    InputConfig c;
    c.channels = info_.spec.channels;
    c.sample_rate = info_.spec.rate;
    c.format = map_format(info_.spec.format);
    return c;
  }
  Result<std::unique_ptr<AudioStream>, AudioHostError> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    auto stream = std::make_unique<PulseStream>(std::move(on_data), std::move(on_error), config.format);
    if (auto e = stream->open(info_.name, config)) return err(*e);
    return std::unique_ptr<AudioStream>(std::move(stream));
  }

 private:
  SourceInfo info_;
};

class PulseHost final : public AudioHost {
 public:
  Result<std::vector<std::shared_ptr<AudioDevice>>, AudioHostError> devices() override {
    QueryConnection q;
    if (auto e = q.connect()) return err(*e);
    auto sources = q.sources();
    if (!sources) return err(sources.error());
    std::vector<std::shared_ptr<AudioDevice>> out;
    for (auto& s : *sources) out.push_back(std::make_shared<PulseDevice>(std::move(s)));
    return out;
  }

  std::shared_ptr<AudioDevice> default_input_device() override {
    auto found = default_input();
    return found.ok() ? std::move(found).value() : nullptr;
  }

  // No server to ask, or one that does not answer, is said so: it is not a
  // machine without a microphone. A failure of the questions themselves
  // means no default device.
  Result<std::shared_ptr<AudioDevice>, AudioHostError> default_input() override {
    QueryConnection q;
    if (auto e = q.connect()) return err(*e);
    auto name = q.default_source_name();
    if (!name && name.error().timed_out) return err(name.error());
    auto sources = q.sources();
    if (!sources && sources.error().timed_out) return err(sources.error());
    if (!sources || sources->empty()) return std::shared_ptr<AudioDevice>();
    if (name) {
      for (auto& s : *sources)
        if (s.name == *name) return std::shared_ptr<AudioDevice>(std::make_shared<PulseDevice>(std::move(s)));
    }
    // The server's default is no microphone (the monitor of an output, or
    // none at all): the first real microphone is what the user means.
    return std::shared_ptr<AudioDevice>(std::make_shared<PulseDevice>(std::move(sources->front())));
  }
};

}  // namespace

std::unique_ptr<AudioHost> make_pulse_host() { return std::make_unique<PulseHost>(); }

}  // namespace talvio
