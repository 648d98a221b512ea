/*
 * Plays scripted devices through the AudioHost interface, with no hardware behind them. A device
 * builds streams, and a playing stream runs its script on a thread of its own, moving a fake clock
 * and calling the data and error callbacks. Host, devices and streams share one state block under
 * one mutex; test threads sleep on its condition variable until the delivery or attempt counters
 * reach what they want. A stream has to be played before a wait for its delivery can end.
 */
#include "audio/fake_audio_host.hpp"

#include <pthread.h>

#include <atomic>
#include <stdexcept>
#include <thread>

namespace talvio {

// Owned jointly by the host, its devices and their streams, so a stream that outlives the host can
// still update the counts.
struct FakeAudioHost::Shared {
  mutable std::mutex mutex;
  std::condition_variable cv;
  std::chrono::milliseconds clock{0};
  int open = 0;
  // `built` hands out stream serials from 1, so a `delivered` of 0 means no stream has finished
  // yet. `attempts` also counts builds that fail.
  std::uint64_t built = 0, delivered = 0, attempts = 0;
  std::optional<InputConfig> last_config;
  std::string builder_thread;
};

namespace {

class FakeStream final : public AudioStream {
 public:
  FakeStream(std::shared_ptr<FakeAudioHost::Shared> shared, FakeDeviceSpec spec, DataCallback on_data,
             ErrorCallback on_error)
      : shared_(std::move(shared)), spec_(std::move(spec)), on_data_(std::move(on_data)),
        on_error_(std::move(on_error)) {
    std::lock_guard lock(shared_->mutex);
    built_at_ = shared_->clock;
    ++shared_->open;
    serial_ = ++shared_->built;
  }
  ~FakeStream() override {
    // The delivery thread uses this object's members, so it is joined before they are destroyed.
    halt();
    std::lock_guard lock(shared_->mutex);
    --shared_->open;
  }

  Status<AudioHostError> play() override {
    if (spec_.play_error) return err(*spec_.play_error);
    thread_ = std::thread([this] { deliver(); });
    return {};
  }

  void stop() override {
    halt();
    if (spec_.fail_on_stop) throw std::runtime_error("the fake device failed while stopping");
  }

 private:
  void deliver() {
    for (const auto& b : spec_.buffers) {
      {
        std::lock_guard lock(mutex_);
        if (halted_) break;
      }
      {
        std::lock_guard lock(shared_->mutex);
        // Set from the stream's start, not added to the last buffer's time: built at 200 ms,
        // buffers at 50 and 80 put the clock at 250 and 280. The lock is released before the
        // callbacks run, so they can read now().
        shared_->clock = built_at_ + b.at;
      }
      if (b.error_before) {
        on_error_(*b.error_before);
        // A lost stream ends here without this buffer's data; after any other error the data still
        // follows.
        if (b.error_before->stream_lost) break;
      }
      on_data_(SampleBlock{b.format, b.bytes.data(), b.count});
    }
    {
      std::lock_guard lock(shared_->mutex);
      // Reached after a halt or a lost stream as well, so waiters are released even when part of
      // the script was skipped.
      shared_->delivered = serial_;
    }
    shared_->cv.notify_all();
  }

  void halt() {
    {
      std::lock_guard lock(mutex_);
      halted_ = true;
    }
    // Joined without holding mutex_, which deliver() takes before each buffer. A second call finds
    // nothing to join, so the destructor can follow stop(). The delivery thread must not get here,
    // as it would join itself.
    if (thread_.joinable()) thread_.join();
  }

  std::shared_ptr<FakeAudioHost::Shared> shared_;
  FakeDeviceSpec spec_;
  DataCallback on_data_;
  ErrorCallback on_error_;
  std::chrono::milliseconds built_at_{0};
  std::uint64_t serial_ = 0;
  std::mutex mutex_;
  bool halted_ = false;
  std::thread thread_;
};

class FakeDevice final : public AudioDevice {
 public:
  FakeDevice(std::shared_ptr<FakeAudioHost::Shared> shared, FakeDeviceSpec spec)
      : shared_(std::move(shared)), spec_(std::move(spec)) {}

  Result<std::string, AudioHostError> id() const override {
    if (!spec_.id) return err(AudioHostError{AudioHostError::Kind::DeviceNotAvailable, std::nullopt});
    return *spec_.id;
  }
  Result<std::string, AudioHostError> name() const override {
    if (!spec_.name) return err(AudioHostError{AudioHostError::Kind::Other, std::nullopt});
    return *spec_.name;
  }
  bool is_input() const override { return spec_.input; }
  Result<InputConfig, AudioHostError> default_input_config() const override {
    if (spec_.fail_on_open) throw std::runtime_error("the fake device failed while opening");
    if (spec_.config_error) return err(*spec_.config_error);
    if (!spec_.input)
      return err(AudioHostError{AudioHostError::Kind::UnsupportedOperation,
                                std::string("Device does not support input")});
    return spec_.config;
  }
  Result<std::unique_ptr<AudioStream>, AudioHostError> build_input_stream(
      const InputConfig& config, DataCallback on_data, ErrorCallback on_error) override {
    {
      std::lock_guard lock(shared_->mutex);
      ++shared_->attempts;
    }
    shared_->cv.notify_all();
    if (spec_.build_error) return err(*spec_.build_error);
    FakeDeviceSpec spec = spec_;
    // Builds refused by build_error are not counted here: the first to get this far delivers
    // `buffers`, later ones `rebuilt_buffers` or fail with rebuild_error.
    if (builds_++ > 0) {
      if (spec_.rebuild_error) return err(*spec_.rebuild_error);
      spec.buffers = spec_.rebuilt_buffers;
    }
    {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      // This lock has to end before the stream is made, since FakeStream's constructor takes the
      // same mutex.
      std::lock_guard lock(shared_->mutex);
      shared_->last_config = config;
      shared_->builder_thread = name;
    }
    return std::unique_ptr<AudioStream>(
        std::make_unique<FakeStream>(shared_, std::move(spec), std::move(on_data), std::move(on_error)));
  }

 private:
  std::shared_ptr<FakeAudioHost::Shared> shared_;
  FakeDeviceSpec spec_;
  std::atomic<int> builds_{0};
};

}  // namespace

FakeAudioHost::FakeAudioHost() : shared_(std::make_shared<Shared>()) {}
FakeAudioHost::~FakeAudioHost() = default;

std::size_t FakeAudioHost::add(FakeDeviceSpec spec) {
  devices_.push_back(std::make_shared<FakeDevice>(shared_, std::move(spec)));
  return devices_.size() - 1;
}

void FakeAudioHost::set_default(std::optional<std::size_t> index) { default_ = index; }
void FakeAudioHost::fail_listing(std::optional<AudioHostError> error) { list_error_ = std::move(error); }

void FakeAudioHost::wait_delivered() {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->delivered == shared_->built; });
}

void FakeAudioHost::wait_delivered(std::uint64_t n) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->delivered >= n; });
}

void FakeAudioHost::wait_build_attempts(std::uint64_t n) {
  std::unique_lock lock(shared_->mutex);
  shared_->cv.wait(lock, [&] { return shared_->attempts >= n; });
}

void FakeAudioHost::set_reopen_limit(std::chrono::milliseconds limit) { reopen_limit_ = limit; }
std::chrono::milliseconds FakeAudioHost::reopen_limit() { return reopen_limit_; }

int FakeAudioHost::open_streams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->open;
}

std::string FakeAudioHost::last_builder_thread() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->builder_thread;
}

std::optional<InputConfig> FakeAudioHost::last_stream_config() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->last_config;
}

Result<std::vector<std::shared_ptr<AudioDevice>>, AudioHostError> FakeAudioHost::devices() {
  if (list_error_) return err(*list_error_);
  return devices_;
}

std::shared_ptr<AudioDevice> FakeAudioHost::default_input_device() {
  // With two devices an index of 2 is out of range and gives no device, just as an unset default
  // does.
  if (!default_ || *default_ >= devices_.size()) return nullptr;
  return devices_[*default_];
}

std::chrono::steady_clock::time_point FakeAudioHost::now() {
  std::lock_guard lock(shared_->mutex);
  return std::chrono::steady_clock::time_point{} + shared_->clock;
}

}  // namespace talvio
