// The audio device layer for input: endpoints, their default input
// configuration, and input streams that deliver interleaved sample buffers
// on the layer's own callback thread. Implemented over PulseAudio for real
// use (pulse_host) and by a scripted fake for tests (fake_audio_host).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace talvio {

// The layer's sample formats, in its order.
enum class SampleFormat { I8, I16, I24, I32, I64, U8, U16, U24, U32, U64, F32, F64 };

// "i8", "i16", ... as the layer names them (part of an error text).
const char* sample_format_name(SampleFormat format);

struct AudioHostError {
  enum class Kind {
    DeviceBusy, RouteChanged, DeviceNotAvailable, HostNotAvailable, InvalidArgument,
    PermissionDenied, RealtimeRefused, ResourceLimit, StreamInvalidated,
    UnsupportedConfiguration, UnsupportedOperation, BufferXrun, Unclassified, Other
  };
  Kind kind;
  std::optional<std::string> text;  // the layer's own text, when it has one
  // A running stream's error after which it delivers nothing more (its
  // device or the sound server went away): the capture opens it again.
  bool stream_lost = false;
  // The sound server did not answer in time (it hangs): asking it again
  // would only wait as long once more.
  bool timed_out = false;

  // Its own text when it has one, else the text of its kind.
  std::string to_string() const;
};

struct InputConfig {
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  SampleFormat format = SampleFormat::F32;
};

// One buffer as the device delivered it: `count` interleaved samples of
// `format` at `data`.
struct SampleBlock {
  SampleFormat format;
  const void* data;
  std::size_t count;
};

using DataCallback = std::function<void(const SampleBlock&)>;
using ErrorCallback = std::function<void(const AudioHostError&)>;

// A built input stream. Destroying it stops it and releases the device; no
// callback runs after the destructor has returned.
class AudioStream {
 public:
  virtual ~AudioStream() = default;
  virtual Status<AudioHostError> play() = 0;
  // Stops delivery before the stream is released.
  virtual void stop() = 0;
};

class AudioDevice {
 public:
  virtual ~AudioDevice() = default;
  virtual Result<std::string, AudioHostError> id() const = 0;
  virtual Result<std::string, AudioHostError> name() const = 0;
  virtual bool is_input() const = 0;
  // Fails for a device that does not capture.
  virtual Result<InputConfig, AudioHostError> default_input_config() const = 0;
  // The stream with the configuration's channel count and rate, the layer's
  // default buffer size, and buffers of `format`.
  virtual Result<std::unique_ptr<AudioStream>, AudioHostError> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) = 0;
};

class AudioHost {
 public:
  virtual ~AudioHost() = default;
  // The active endpoints, in the layer's order.
  virtual Result<std::vector<std::shared_ptr<AudioDevice>>, AudioHostError> devices() = 0;
  // The system's default capture device, or none.
  virtual std::shared_ptr<AudioDevice> default_input_device() = 0;
  // The same, or why the layer could not tell (no sound server runs, or it
  // did not answer): none is then not the answer.
  virtual Result<std::shared_ptr<AudioDevice>, AudioHostError> default_input() { return default_input_device(); }
  // How long a recording whose stream was lost keeps trying to open it
  // again (a sound server that restarts comes back within that).
  virtual std::chrono::milliseconds reopen_limit() { return std::chrono::seconds(5); }
  // The monotonic clock the level reports are timed by.
  virtual std::chrono::steady_clock::time_point now() { return std::chrono::steady_clock::now(); }
};

// The host of this platform (PulseAudio), created on first use.
AudioHost& default_audio_host();

}  // namespace talvio
