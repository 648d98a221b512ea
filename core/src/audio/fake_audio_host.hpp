// A scripted audio device layer for tests: devices with chosen ids, names,
// formats and failures, and streams that deliver chosen buffers at chosen
// times of a fake clock on their own callback thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/audio_host.hpp"

namespace talvio {

struct FakeBuffer {
  std::chrono::milliseconds at{0};  // fake time after the stream was built
  SampleFormat format = SampleFormat::F32;
  std::vector<unsigned char> bytes;
  std::size_t count = 0;
  std::optional<AudioHostError> error_before;  // sent to the error callback first

  template <class T>
  static FakeBuffer of(std::chrono::milliseconds at, SampleFormat format, const std::vector<T>& samples) {
    FakeBuffer b;
    b.at = at;
    b.format = format;
    b.count = samples.size();
    b.bytes.resize(samples.size() * sizeof(T));
    if (!samples.empty()) std::memcpy(b.bytes.data(), samples.data(), b.bytes.size());
    return b;
  }
};

struct FakeDeviceSpec {
  std::optional<std::string> id;    // none: reading the id fails
  std::optional<std::string> name;  // none: reading the name fails
  bool input = true;
  InputConfig config{1, 16000, SampleFormat::F32};
  std::optional<AudioHostError> config_error, build_error, play_error;
  std::vector<FakeBuffer> buffers;
  // A buffer whose error_before is a lost stream ends the delivery there.
  // Streams of this device built after the first (opened again after such
  // a loss) deliver `rebuilt_buffers`, or fail to build with `rebuild_error`.
  std::vector<FakeBuffer> rebuilt_buffers;
  std::optional<AudioHostError> rebuild_error;
  bool fail_on_stop = false;  // stopping throws, as an unexpected failure would
  bool fail_on_open = false;  // reading the configuration throws
};

class FakeAudioHost final : public AudioHost {
 public:
  FakeAudioHost();
  ~FakeAudioHost() override;

  // Adds a device; the index is what `set_default` takes.
  std::size_t add(FakeDeviceSpec spec);
  void set_default(std::optional<std::size_t> index);
  void fail_listing(std::optional<AudioHostError> error);

  // Blocks until the newest stream has delivered all its buffers.
  void wait_delivered();
  // Blocks until the `n`-th stream built has delivered all its buffers.
  void wait_delivered(std::uint64_t n);
  // Blocks until streams were asked to be built `n` times in all, failed
  // builds included.
  void wait_build_attempts(std::uint64_t n);
  // How long a lost stream is tried again (the base's 5 s by default).
  void set_reopen_limit(std::chrono::milliseconds limit);
  // Streams built and not yet released.
  int open_streams() const;
  // The stream configuration of the newest stream, and the name of the
  // thread that built it.
  std::optional<InputConfig> last_stream_config() const;
  std::string last_builder_thread() const;

  Result<std::vector<std::shared_ptr<AudioDevice>>, AudioHostError> devices() override;
  std::shared_ptr<AudioDevice> default_input_device() override;
  std::chrono::steady_clock::time_point now() override;
  std::chrono::milliseconds reopen_limit() override;

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<AudioDevice>> devices_;
  std::optional<std::size_t> default_;
  std::optional<AudioHostError> list_error_;
  std::chrono::milliseconds reopen_limit_ = AudioHost::reopen_limit();
};

}  // namespace talvio
