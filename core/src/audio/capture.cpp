/*
 * Records one microphone on a dedicated thread. start_capture launches the thread and blocks on a
 * promise until the stream runs or fails; from then on the device layer's callback folds, measures
 * and appends each block to the shared SampleBuffer, while the capture thread only sleeps on the
 * StopSignal. A lost stream wakes that thread to reopen it into the same buffer at the same rate.
 * On stop the thread closes the stream first, then moves the samples into CaptureOutcome, and
 * stop_capture collects them after joining. The buffer and the outcome each have their own mutex.
 */
#include "audio/capture.hpp"

#include <pthread.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <system_error>

#include <nlohmann/json.hpp>

#include "util/large_buffer.hpp"

namespace talvio {

const char* sample_format_name(SampleFormat format) {
  switch (format) {
    case SampleFormat::I8: return "i8";
    case SampleFormat::I16: return "i16";
    case SampleFormat::I24: return "i24";
    case SampleFormat::I32: return "i32";
    case SampleFormat::I64: return "i64";
    case SampleFormat::U8: return "u8";
    case SampleFormat::U16: return "u16";
    case SampleFormat::U24: return "u24";
    case SampleFormat::U32: return "u32";
    case SampleFormat::U64: return "u64";
    case SampleFormat::F32: return "f32";
    case SampleFormat::F64: return "f64";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "";
}

std::string AudioHostError::to_string() const {
  // The layer's own text wins even when it is an empty string; the kind then plays no part in the
  // message.
  if (text) return *text;
  switch (kind) {
    case Kind::DeviceBusy:
      return "The requested device is temporarily busy. Another application or stream may be using it.";
    case Kind::RouteChanged:
      return "The audio route changed. The stream was automatically rerouted to a different device.";
    case Kind::DeviceNotAvailable:
      return "The requested audio device is not available. It may have been disconnected.";
    case Kind::HostNotAvailable:
      return "The requested audio host is not available. The subsystem or daemon may not be installed or running.";
    case Kind::InvalidArgument: return "Invalid input or argument.";
    case Kind::PermissionDenied: return "Permission denied. Grant the required access and retry.";
    case Kind::RealtimeRefused:
      return "Real-time scheduling was refused for the audio thread. Audio may be subject to increased latency or glitches under load.";
    case Kind::ResourceLimit:
      return "An OS resource limit was reached. Freeing resources and retrying may succeed.";
    case Kind::StreamInvalidated: return "The stream configuration is no longer valid and must be rebuilt.";
    case Kind::UnsupportedConfiguration:
      return "The requested stream configuration is not supported by the device.";
    case Kind::UnsupportedOperation: return "The requested operation is not supported.";
    case Kind::BufferXrun: return "A buffer underrun or overrun occurred.";
    case Kind::Unclassified: return "The audio backend returned an unclassified error.";
    case Kind::Other: return "An error occurred.";
  }
  return "An error occurred.";
}

// ordered_json keeps insertion order, so the order of these assignments is the order of the keys
// in the output; the plain json type would sort them.
nlohmann::ordered_json input_device_to_json(const InputDevice& device) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = device.id;
  out["name"] = device.name;
  out["isDefault"] = device.is_default;
  return out;
}

// Three kinds map to a CaptureError of their own. The rest collapse into the general device error
// and differ only in the text they carry.
CaptureError device_error(const AudioHostError& error) {
  switch (error.kind) {
    case AudioHostError::Kind::DeviceBusy: return CaptureError::busy();
    case AudioHostError::Kind::DeviceNotAvailable: return CaptureError::device_gone();
    case AudioHostError::Kind::PermissionDenied: return CaptureError::permission_denied();
    default: return CaptureError::device(error.to_string());
  }
}

// ---- folding and level -----------------------------------------------------

namespace {

// Averages each frame of `channels` interleaved samples of type T, after `convert` has turned each
// sample into a float. With n = 5 and 2 channels the output has three values: the averages of
// samples 0-1 and 2-3, and sample 4 alone.
template <class T, class Convert>
void fold(std::vector<float>& out, const void* data, std::size_t n, unsigned channels, Convert convert) {
  // Zero channels count as one, which keeps the divisions below from dividing by zero.
  const auto ch = static_cast<std::size_t>(channels < 1 ? 1 : channels);
  // Division rounded up, so an incomplete last frame gets its own output: (5 + 2 - 1) / 2 = 3. An
  // empty block gives size 0. Shrinking keeps the vector's capacity, which is what makes reuse
  // across blocks cheap.
  out.resize((n + ch - 1) / ch);
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t k = 0; k < out.size(); ++k) {
    const std::size_t first = k * ch;
    // `first` is below n for every k because of the rounding above, so the unsigned subtraction
    // cannot wrap and len is at least 1.
    const std::size_t len = std::min(ch, n - first);
    float sum = 0.0f;
    for (std::size_t c = 0; c < len; ++c) {
      T x;
      // The block is untyped memory; copying the bytes out makes no assumption about its
      // alignment.
      std::memcpy(&x, bytes + (first + c) * sizeof(T), sizeof(T));
      sum += convert(x);
    }
    out[k] = len == 1 ? sum : sum / static_cast<float>(len);
  }
}

}  // namespace

void fold_to_mono_into(std::vector<float>& out, const SampleBlock& b, unsigned channels) {
  // Every scale factor is an exact power of two; integers become floats
  // before they are scaled.
  constexpr float k7 = 1.0f / 128.0f;
  // Dividing by 32768 maps -32768 to exactly -1 and 32767 to just under 1, so integer input never
  // leaves the range -1..1.
  constexpr float k15 = 1.0f / 32768.0f;
  constexpr float k31 = 1.0f / 2147483648.0f;
  switch (b.format) {
    case SampleFormat::I8:
      return fold<std::int8_t>(out, b.data, b.count, channels, [](std::int8_t x) { return static_cast<float>(x) * k7; });
    case SampleFormat::I16:
      return fold<std::int16_t>(out, b.data, b.count, channels, [](std::int16_t x) { return static_cast<float>(x) * k15; });
    case SampleFormat::I32:
      // A float holds 24 significant bits, so large 32-bit values are rounded: 2147483647 becomes
      // 2147483648.0 and scales to exactly 1.
      return fold<std::int32_t>(out, b.data, b.count, channels, [](std::int32_t x) { return static_cast<float>(x) * k31; });
    case SampleFormat::U8:
      // Unsigned formats are centred on their midpoint: 128 becomes 0, 0 becomes -1 and 255
      // becomes 127/128. The cast to int comes first so that the difference can be negative.
      return fold<std::uint8_t>(out, b.data, b.count, channels,
                                [](std::uint8_t x) { return static_cast<float>(static_cast<int>(x) - 128) * k7; });
    case SampleFormat::U16:
      return fold<std::uint16_t>(out, b.data, b.count, channels,
                                 [](std::uint16_t x) { return static_cast<float>(static_cast<int>(x) - 32768) * k15; });
    case SampleFormat::U32:
      return fold<std::uint32_t>(out, b.data, b.count, channels, [](std::uint32_t x) {
        // The midpoint does not fit in a signed 32-bit integer, so the subtraction is done
        // unsigned and wraps, and the result is reinterpreted as signed: 0 turns into -2147483648
        // and scales to -1, while 2147483648 turns into 0.
        return static_cast<float>(static_cast<std::int32_t>(x - 2147483648u)) * k31;
      });
    case SampleFormat::F32:
      return fold<float>(out, b.data, b.count, channels, [](float x) { return x; });
    case SampleFormat::F64:
      return fold<double>(out, b.data, b.count, channels, [](double x) { return static_cast<float>(x); });
    default:
      out.clear();  // never built: run_capture refuses these formats
      return;
  }
}

std::vector<float> fold_to_mono(const SampleBlock& b, unsigned channels) {
  std::vector<float> out;
  fold_to_mono_into(out, b, channels);
  return out;
}

// Maps -60..0 dB linearly onto 0..1. An RMS of 0.1 is -20 dB, which gives (-20 + 60) / 60, about
// 0.67; an RMS of 0.001 is -60 dB and gives 0.
float block_level(const std::vector<float>& mono) {
  if (mono.empty()) return 0.0f;
  float sum = 0.0f;
  for (float x : mono) sum += x * x;
  const float m = sum / static_cast<float>(mono.size());
  // Digital silence returns here, before the logarithm of zero would produce minus infinity.
  if (m == 0.0f) return 0.0f;
  float level = (20.0f * std::log10(std::sqrt(m)) + 60.0f) / 60.0f;
  // Comparisons keep a NaN as it is, for the peak to ignore.
  if (level < 0.0f) level = 0.0f;
  // Float input may exceed full scale, which would put the level above 1.
  if (level > 1.0f) level = 1.0f;
  return level;
}

// Runs on the device layer's callback thread for each delivered block. `mono`, `peak` and
// `last_report` are used without a lock, so calls for one state must not overlap; only the sample
// buffer is shared with other threads.
void CaptureCallbackState::on_data(const SampleBlock& block,
                                   std::chrono::steady_clock::time_point now) {
  // The fold reuses one block's worth of memory from fragment to fragment:
  // this runs on the sound client's thread dozens of times a second.
  fold_to_mono_into(mono, block, channels);
  const float level = block_level(mono);
  // A comparison with NaN is false, so a NaN block leaves the peak unchanged.
  if (level > peak) peak = level;
  // There is no timer: a report goes out only when a block arrives. With 20 ms blocks and a 50 ms
  // interval the report comes with the block at 60 ms and covers the loudest of the three blocks.
  if (now - last_report >= LEVEL_REPORT_INTERVAL) {
    // Called before the buffer's mutex is taken, so a listener may lock the buffer itself without
    // deadlocking, and a slow one does not hold up readers of the samples.
    if (on_level) on_level(peak);
    peak = 0.0f;
    last_report = now;
  }
  std::lock_guard lock(buffer->mutex);
  std::vector<float>& samples = buffer->samples;
  if (samples.capacity() - samples.size() < mono.size()) {
    // Grow in large steps (at least a minute of sound, then by half again):
    // each step copies the recording so far and first-touches fresh pages,
    // so a recording reallocates a handful of times instead of from a few
    // hundred samples upward.
    const std::size_t step = std::max(reserve_step, samples.capacity() / 2);
    // At 48 kHz reserve_step is 2,880,000 samples. The capacity goes from 0 to one, two and three
    // minutes; then half of it exceeds a minute, and the next step leads to 4.5 minutes. The first
    // argument of the max makes sure the current block fits even when reserve_step is 0.
    const std::size_t wanted = std::max(samples.size() + mono.size(), samples.capacity() + step);
    samples.reserve(wanted);
    // The reserve has moved the samples to new storage, so the advice is given again for the new
    // address and the full capacity.
    advise_large_buffer(samples.data(), samples.capacity() * sizeof(float));
  }
  samples.insert(samples.end(), mono.begin(), mono.end());
}

// ---- the capture thread ----------------------------------------------------

void StopSignal::send() {
  {
    // The flag changes under the mutex so that a waiter cannot check it, miss the notification and
    // then sleep. It is never cleared, so later waits return at once.
    std::lock_guard lock(mutex);
    stopped = true;
  }
  cv.notify_all();
}

void StopSignal::wait() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return stopped; });
}

void StopSignal::lose() {
  {
    std::lock_guard lock(mutex);
    // A flag and not a count: several losses raised before the capture thread wakes are handled as
    // one.
    lost = true;
  }
  cv.notify_all();
}

bool StopSignal::wait_stop_or_loss() {
  std::unique_lock lock(mutex);
  cv.wait(lock, [&] { return stopped || lost; });
  // A stop wins when both flags are set, so a recording being ended is not reopened first.
  if (stopped) return true;
  // Cleared under the same lock, so the next wait sleeps until a new loss; otherwise the capture
  // loop would reopen a healthy stream over and over.
  lost = false;
  return false;
}

bool StopSignal::wait_stop_for(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex);
  // Ignores `lost`: a loss raised during the pause stays set for the next wait_stop_or_loss.
  return cv.wait_for(lock, d, [&] { return stopped; });
}

namespace {

using Ready = std::promise<Result<std::uint32_t, CaptureError>>;

// Returns the first match. A device whose id could not be read never matches.
std::shared_ptr<AudioDevice> find_input_device(
    const std::vector<std::pair<std::optional<std::string>, std::shared_ptr<AudioDevice>>>& list,
    const std::string& wanted) {
  for (const auto& [id, device] : list)
    if (id && *id == wanted) return device;
  return nullptr;
}

Result<std::shared_ptr<AudioDevice>, CaptureError> select_input_device(
    AudioHost& host, const std::optional<std::string>& device_id) {
  if (device_id) {
    std::vector<std::pair<std::optional<std::string>, std::shared_ptr<AudioDevice>>> inputs;
    auto devices = host.devices();
    // A server that does not answer would not answer the next question
    // either; any other failure of the listing counts as an empty list.
    if (!devices && devices.error().timed_out) return err(device_error(devices.error()));
    if (devices) {
      for (auto& d : *devices) {
        if (!d || !d->is_input()) continue;
        auto id = d->id();
        inputs.emplace_back(id ? std::optional<std::string>(std::move(id).value()) : std::nullopt, d);
      }
    }
    if (auto found = find_input_device(inputs, *device_id)) return found;
  }
  // Reached when no id was asked for, and also when the wanted one was not found or the listing
  // failed without a timeout.
  auto def = host.default_input();
  if (!def) return err(device_error(def.error()));
  if (*def) return std::move(def).value();
  // The query succeeded but named no device, which is a different answer from a failed query.
  return err(CaptureError::no_device());
}

// One input stream of the recording, running.
struct OpenedStream {
  std::unique_ptr<AudioStream> stream;
  std::uint32_t rate = 0;
};

// Selects the device, builds its stream feeding `buffer` and starts it. A
// stream opened again after a loss is opened at the recording's own rate,
// whatever the device's default is now (a sound server that restarted can
// bring the device back at another one): the server converts, and the
// samples go on at the rate the recording reported.
Result<OpenedStream, CaptureError> open_stream(AudioHost& host, const std::optional<std::string>& device_id,
                                               const LevelCallback& on_level, const std::shared_ptr<SampleBuffer>& buffer,
                                               const std::shared_ptr<StopSignal>& stop,
                                               std::optional<std::uint32_t> rate) {
  auto device = select_input_device(host, device_id);
  if (!device) return err(device.error());
  auto config = (*device)->default_input_config();
  if (!config) return err(device_error(config.error()));
  // The fold has no conversion for these four formats and would yield empty blocks, so they are
  // refused here with an error instead of recording nothing.
  switch (config->format) {
    case SampleFormat::I24:
    case SampleFormat::I64:
    case SampleFormat::U24:
    case SampleFormat::U64:
      return err(CaptureError::device(std::string("the sample format ") + sample_format_name(config->format) +
                                      " is not supported"));
    default:
      break;
  }
  if (rate) config->sample_rate = *rate;
  // Each opened stream gets a fresh state, so the peak and the report time start over after a
  // reopen, while the sample buffer carries on. The data callback shares ownership and keeps the
  // state alive as long as the stream holds the callback.
  auto state = std::make_shared<CaptureCallbackState>();
  state->on_level = on_level;
  // Starting from now delays the first report by one interval; a default time point would normally
  // trigger one on the first block.
  state->last_report = host.now();
  state->buffer = buffer;
  state->channels = config->channels < 2 ? 1u : config->channels;
  state->reserve_step = static_cast<std::size_t>(config->sample_rate) * 60;
  // A plain pointer, also used by the callback thread: the host must outlive the stream.
  AudioHost* clock = &host;
  // The error callback holds the signal weakly, so it does not extend the signal's life; an error
  // arriving after the signal is gone is only logged.
  std::weak_ptr<StopSignal> watch = stop;
  auto stream = (*device)->build_input_stream(
      *config, [state, clock](const SampleBlock& b) { state->on_data(b, clock->now()); },
      [watch](const AudioHostError& e) {
        std::fprintf(stderr, "talvio: recording error: %s\n", e.to_string().c_str());
        // Other errors are logged and the stream is left running.
        if (e.stream_lost)
          if (auto s = watch.lock()) s->lose();
      });
  if (!stream) return err(device_error(stream.error()));
  // On failure the local stream is destroyed on return, which releases the device.
  if (auto played = (*stream)->play(); !played) return err(device_error(played.error()));
  return OpenedStream{std::move(stream).value(), config->sample_rate};
}

// Leaves the pointer null, so closing twice is harmless. run_capture relies on this when a reopen
// fails or is interrupted and it closes again on its way out.
void close_stream(std::unique_ptr<AudioStream>& stream) {
  if (!stream) return;
  stream->stop();
  stream.reset();  // no data callback after this
}

// Tries to open the lost stream again until it runs, a stop comes, or the
// host's reopen limit has passed. None: stopped meanwhile.
std::optional<Result<OpenedStream, CaptureError>> reopen_stream(AudioHost& host,
                                                                const std::optional<std::string>& device_id,
                                                                const LevelCallback& on_level,
                                                                const std::shared_ptr<SampleBuffer>& buffer,
                                                                const std::shared_ptr<StopSignal>& stop,
                                                                std::uint32_t rate) {
  const auto until = std::chrono::steady_clock::now() + host.reopen_limit();
  for (;;) {
    auto opened = open_stream(host, device_id, on_level, buffer, stop, rate);
    // The deadline is tested after the attempt, so at least one is made even with a zero limit,
    // and the last failure is what the caller gets. With a 5 s limit and 200 ms pauses, attempts
    // that fail at once number about 25.
    if (opened || std::chrono::steady_clock::now() >= until) return opened;
    // The pause between tries is also a wait for the stop, so stopping is not held up by the
    // remaining time.
    if (stop->wait_stop_for(CAPTURE_REOPEN_PAUSE)) return std::nullopt;
  }
}

// The body of the capture thread. It sets `ready` once, with either the rate or the reason for
// failure, and sets `finished` only if the stream had started.
void run_capture(AudioHost& host, const std::optional<std::string>& device_id, const LevelCallback& on_level,
                 const EndedCallback& on_ended, Ready& ready, const std::shared_ptr<StopSignal>& stop,
                 const std::shared_ptr<SampleBuffer>& buffer, CaptureOutcome& outcome) {
  auto opened = open_stream(host, device_id, on_level, buffer, stop, std::nullopt);
  if (!opened) {
    ready.set_value(err(std::move(opened).error()));
    return;
  }
  std::unique_ptr<AudioStream> stream = std::move(opened->stream);
  // Fixed for the whole recording: every reopen asks for this rate, so the samples in the buffer
  // stay uniform.
  const std::uint32_t rate = opened->rate;
  ready.set_value(rate);

  while (!stop->wait_stop_or_loss()) {
    // The stream delivers nothing more: open it again on the device (or
    // the sound server) that came back, so the recording goes on.
    close_stream(stream);
    auto again = reopen_stream(host, device_id, on_level, buffer, stop, rate);
    if (!again) break;  // stopped meanwhile
    if (*again) {
      stream = std::move((*again)->stream);
      std::fprintf(stderr, "talvio: recording goes on: the microphone was opened again\n");
      continue;
    }
    // Nothing came back: the recording ends here, keeping what it has,
    // and whoever started it is told so.
    const CaptureError why = std::move(*again).error();
    std::fprintf(stderr, "talvio: the recording ended: %s\n", why.message().c_str());
    // Runs on the capture thread, so the callback must not call stop_capture or destroy the handle
    // itself: both join this thread.
    if (on_ended) on_ended(why);
    // Until the stop comes, the samples stay in the shared buffer, where its other users can still
    // read them.
    stop->wait();
    break;
  }
  // Must come before the samples are taken: a block delivered after the swap would land in the
  // emptied buffer and be missing from the recording.
  close_stream(stream);
  std::vector<float> samples;
  {
    std::lock_guard lock(buffer->mutex);
    // Swapping moves a recording of any length without copying it, and the buffer's mutex is
    // released before the outcome's is taken.
    samples.swap(buffer->samples);
  }
  std::lock_guard lock(outcome.mutex);
  outcome.samples = std::move(samples);
  outcome.finished = true;
}

// Takes its arguments by value, so the thread owns its copies and shares; only the host is
// borrowed and must outlive the thread.
void capture_thread_main(AudioHost* host, std::optional<std::string> device_id,
                         LevelCallback on_level, EndedCallback on_ended, std::shared_ptr<Ready> ready,
                         std::shared_ptr<StopSignal> stop, std::shared_ptr<SampleBuffer> buffer,
                         std::shared_ptr<CaptureOutcome> outcome) {
  // Linux limits a thread name to 15 characters; this one has 14.
  pthread_setname_np(pthread_self(), "talvio-capture");
  try {
    run_capture(*host, device_id, on_level, on_ended, *ready, stop, buffer, *outcome);
  } catch (...) {
    // An exception leaving a thread function would terminate the process. It becomes a flag
    // instead, and since `finished` stays false, stop_capture takes the samples from the buffer.
    std::lock_guard lock(outcome->mutex);
    outcome->failed = true;
  }
  // A promise that was never set tells the caller the thread ended early.
  ready.reset();
}

}  // namespace

// A recording this handle already owns is stopped, joined and discarded before the other is taken
// over, so the assignment can block.
CaptureHandle& CaptureHandle::operator=(CaptureHandle&& other) noexcept {
  if (this != &other) {
    stop_on_drop();
    stop_ = std::move(other.stop_);
    buffer_ = std::move(other.buffer_);
    thread_ = std::move(other.thread_);
    // Moving from an optional leaves it engaged, holding an empty thread. Resetting it makes the
    // source read as stopped.
    other.thread_.reset();
    sample_rate_ = other.sample_rate_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

CaptureHandle::~CaptureHandle() { stop_on_drop(); }

// Destroying a joinable std::thread terminates the process, hence the join. Default-constructed
// and moved-from handles pass through: their signal is null, and an engaged but empty thread is
// not joinable.
void CaptureHandle::stop_on_drop() {
  if (stop_) stop_->send();
  if (thread_ && thread_->joinable()) thread_->join();
  thread_.reset();
}

Result<CaptureHandle, CaptureError> start_capture(AudioHost& host,
                                                  std::optional<std::string> device_id,
                                                  LevelCallback on_level, EndedCallback on_ended) {
  auto ready = std::make_shared<Ready>();
  auto future = ready->get_future();
  auto stop = std::make_shared<StopSignal>();
  auto buffer = std::make_shared<SampleBuffer>();
  auto outcome = std::make_shared<CaptureOutcome>();
  std::thread thread;
  try {
    thread = std::thread(capture_thread_main, &host, std::move(device_id), std::move(on_level),
                         std::move(on_ended), ready, stop, buffer, outcome);
  } catch (const std::system_error& e) {
    return err(CaptureError::device(e.code().message()));
  }
  // Gives up this side's share of the promise. The thread then holds the last one, and if it ends
  // without reporting, the promise is destroyed and get() throws; with a share kept here, get()
  // would wait forever.
  ready.reset();
  // Preset to the error that applies when the promise is broken, so the catch below has nothing to
  // do.
  Result<std::uint32_t, CaptureError> first = err(CaptureError::device("the recording thread ended early"));
  try {
    first = future.get();
  } catch (const std::future_error&) {
    // the thread ended before it reported
  }
  if (!first) {
    // The thread has reported failure and is returning, so the join is short; it is needed before
    // the local thread object is destroyed.
    thread.join();
    return err(std::move(first).error());
  }
  CaptureHandle handle;
  handle.stop_ = std::move(stop);
  handle.buffer_ = std::move(buffer);
  handle.thread_ = std::move(thread);
  handle.sample_rate_ = *first;
  handle.outcome_ = std::move(outcome);
  return handle;
}

Result<CaptureHandle, CaptureError> start_capture(std::optional<std::string> device_id,
                                                  LevelCallback on_level) {
  return start_capture(default_audio_host(), std::move(device_id), std::move(on_level));
}

// Takes the handle by value, so the caller has to give it up. Once the thread is joined and reset,
// the handle's destructor finds nothing left to do.
Result<AudioClip, CaptureError> stop_capture(CaptureHandle handle) {
  if (handle.stop_) handle.stop_->send();
  // True for a default-constructed handle and for one that was assigned from.
  if (!handle.thread_) return err(CaptureError::device("the recording was already stopped"));
  handle.thread_->join();
  handle.thread_.reset();
  std::lock_guard lock(handle.outcome_->mutex);
  // The join guarantees that the outcome is final when it is read here.
  if (handle.outcome_->finished) return AudioClip{std::move(handle.outcome_->samples), handle.sample_rate_};
  // The thread failed while closing the device. The samples it had not yet
  // taken out are still in the buffer; keep them rather than lose the
  // recording.
  std::fprintf(stderr, "talvio: could not close the microphone: the recording thread failed\n");
  std::lock_guard buffer_lock(handle.buffer_->mutex);
  std::vector<float> kept;
  kept.swap(handle.buffer_->samples);
  return AudioClip{std::move(kept), handle.sample_rate_};
}

Result<std::vector<InputDevice>, CaptureError> list_input_devices(AudioHost& host) {
  std::optional<std::string> default_id;
  auto def = host.default_input();
  // A server that does not answer would not answer the listing either.
  if (!def && def.error().timed_out) return err(device_error(def.error()));
  // With no default device, or one whose id cannot be read, the listing goes on and no entry is
  // marked as default.
  if (def && *def)
    if (auto id = (*def)->id()) default_id = std::move(id).value();
  auto devices = host.devices();
  if (!devices) return err(device_error(devices.error()));
  std::vector<InputDevice> out;
  for (const auto& d : *devices) {
    if (!d || !d->is_input()) continue;
    auto id = d->id();
    // A device without an id is left out, since start_capture could not select it.
    if (!id) continue;
    auto name = d->name();
    InputDevice entry;
    entry.id = *id;
    // An unreadable name does not hide the device: its id is shown instead.
    entry.name = name ? std::move(name).value() : *id;
    entry.is_default = default_id && *default_id == entry.id;
    out.push_back(std::move(entry));
  }
  return out;
}

Result<std::vector<InputDevice>, CaptureError> list_input_devices() {
  return list_input_devices(default_audio_host());
}

}  // namespace talvio
