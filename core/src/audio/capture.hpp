// Recording from one microphone, and the list of microphones.
//
// start_capture runs a thread "talvio-capture" that opens the device's
// input stream and sleeps until told to stop; the device layer's callback
// thread folds each buffer to mono, reports the loudest level at most every
// LEVEL_REPORT_INTERVAL and appends the samples to the shared SampleBuffer.
// stop_capture ends the thread and gives the whole recording.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "audio/audio_clip.hpp"
#include "audio/audio_host.hpp"
#include "audio/capture_error.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::chrono::milliseconds LEVEL_REPORT_INTERVAL{50};

// Called with a level from 0 (-60 dBFS and below) to 1 (0 dBFS), on the
// device layer's callback thread.
using LevelCallback = std::function<void(float)>;

struct CaptureError;
// Called once, on the capture thread, when a recording ended by itself: its
// stream was lost (the device or the sound server went away) and could not
// be opened again. The samples so far stay for stop_capture.
using EndedCallback = std::function<void(const CaptureError&)>;

// Between two tries to open a lost stream again.
inline constexpr std::chrono::milliseconds CAPTURE_REOPEN_PAUSE{200};

struct InputDevice {
  std::string id;  // "pulse:" and the source name; compared byte for byte only
  std::string name;
  bool is_default = false;
  bool operator==(const InputDevice&) const = default;
};
// {"id", "name", "isDefault"} in this order.
nlohmann::ordered_json input_device_to_json(const InputDevice& device);

// The recording's samples so far, shared by the capture thread, the data
// callback, the handle and the live transcription.
struct SampleBuffer {
  std::mutex mutex;
  std::vector<float> samples;
};

// The stop signal: the first stop, or the sender going away, ends the
// recording; a stop sent before the thread waits is not lost. The stream's
// error callback raises `lost` through it when the stream delivers nothing
// more.
struct StopSignal {
  std::mutex mutex;
  std::condition_variable cv;
  bool stopped = false;
  bool lost = false;
  void send();
  void wait();
  void lose();
  // Until a stop (true) or a loss (false; the loss is taken).
  bool wait_stop_or_loss();
  // Until a stop (true) or `d` passed (false).
  bool wait_stop_for(std::chrono::milliseconds d);
};

// What the capture thread ends with.
struct CaptureOutcome {
  std::mutex mutex;
  bool finished = false;  // run_capture returned normally after a start
  bool failed = false;    // an unexpected failure escaped the thread
  std::vector<float> samples;
};

class CaptureHandle {
 public:
  CaptureHandle() = default;
  CaptureHandle(CaptureHandle&&) noexcept = default;
  CaptureHandle& operator=(CaptureHandle&& other) noexcept;
  CaptureHandle(const CaptureHandle&) = delete;
  CaptureHandle& operator=(const CaptureHandle&) = delete;
  // A handle that was not stopped stops and joins its thread and discards
  // the samples.
  ~CaptureHandle();

  const std::shared_ptr<SampleBuffer>& buffer() const { return buffer_; }
  std::uint32_t sample_rate() const { return sample_rate_; }

 private:
  friend Result<CaptureHandle, CaptureError> start_capture(AudioHost&, std::optional<std::string>,
                                                           LevelCallback, EndedCallback);
  friend Result<AudioClip, CaptureError> stop_capture(CaptureHandle);
  void stop_on_drop();

  std::shared_ptr<StopSignal> stop_;
  std::shared_ptr<SampleBuffer> buffer_;
  std::optional<std::thread> thread_;
  std::uint32_t sample_rate_ = 0;
  std::shared_ptr<CaptureOutcome> outcome_;
};

// Blocks until the capture thread reports that the stream runs (or why it
// could not). A device id that matches no input device records from the
// default device. A stream lost while recording is opened again (the same
// device id, the same rate), appending to the same recording, for up to the
// host's reopen_limit; then the recording ends and `on_ended` is called.
Result<CaptureHandle, CaptureError> start_capture(AudioHost& host,
                                                  std::optional<std::string> device_id,
                                                  LevelCallback on_level, EndedCallback on_ended = {});
Result<CaptureHandle, CaptureError> start_capture(std::optional<std::string> device_id,
                                                  LevelCallback on_level);

// Stops and joins the thread; the recording with the device's rate.
Result<AudioClip, CaptureError> stop_capture(CaptureHandle handle);

Result<std::vector<InputDevice>, CaptureError> list_input_devices(AudioHost& host);
Result<std::vector<InputDevice>, CaptureError> list_input_devices();

// The layer's error as a CaptureError.
CaptureError device_error(const AudioHostError& error);

// Interleaved samples of one format to mono: each frame the average of its
// channels (a last incomplete frame over the samples it has).
std::vector<float> fold_to_mono(const SampleBlock& block, unsigned channels);
// The same into `out`, whose memory is reused.
void fold_to_mono_into(std::vector<float>& out, const SampleBlock& block, unsigned channels);

// The block's RMS on a linear decibel scale: 0 at -60 dBFS and below, 1 at
// 0 dBFS; NaN for a NaN sample.
float block_level(const std::vector<float>& mono);

// What the data callback owns: it folds, measures, reports the loudest
// level at most every LEVEL_REPORT_INTERVAL, and appends.
struct CaptureCallbackState {
  LevelCallback on_level;
  std::chrono::steady_clock::time_point last_report;
  std::shared_ptr<SampleBuffer> buffer;
  unsigned channels = 1;
  float peak = 0.0f;
  // Samples the recording's buffer grows by at least (a minute of sound);
  // 0 lets it grow as a vector does.
  std::size_t reserve_step = 0;
  std::vector<float> mono;  // the current block folded, reused

  void on_data(const SampleBlock& block, std::chrono::steady_clock::time_point now);
};

}  // namespace talvio
