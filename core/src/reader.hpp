// Read-aloud: the speech control shared by the speech commands (reading
// generation, player slot, provider access, key store), the player with its
// one "talvio-playback" thread, and the reading loop `read_aloud`.
//
// Every stop and every new reading raise the generation; a reading that
// finds it moved on ends as Stopped. Lock order: the player slot's mutex,
// then the generation's read lock; nothing takes them the other way round.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/playback.hpp"
#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "providers/provider.hpp"
#include "runtime/runtime.hpp"
#include "speech_parts.hpp"
#include "tts/speech_error.hpp"
#include "util/result.hpp"

namespace talvio {

class StopState;

// The reading generation: a counter with subscribers woken on every raise.
class ReadingGeneration {
 public:
  std::uint64_t current() const;
  // Raises by one, wakes every subscriber, returns the new value.
  std::uint64_t bump();
  // A signal that fires at the first raise after this call.
  std::shared_ptr<StopState> subscribe();

 private:
  mutable std::shared_mutex mutex_;
  std::uint64_t value_ = 0;
  std::vector<std::weak_ptr<StopState>> subscribers_;
};

// Keeps the playback thread's output open while it exists.
class HoldSender;

struct Player {
  std::shared_ptr<HoldSender> hold;
  std::shared_ptr<PlaybackQueue> queue;
};

struct PlayerSlot {
  std::mutex lock;
  std::atomic<bool> paused{false};
  // Under `lock`. Kept from the first clip on; dropped only when its output
  // failed (the sound server went away), so the next clip opens a new one.
  std::optional<Player> player;
  // Under `lock`: an opening in progress, which runs without the lock so
  // that stop, pause and resume never wait for the sound server; and the
  // generation whose clip was appended last.
  bool opening = false;
  std::condition_variable opened;
  std::uint64_t last_generation = 0;
};

// How long opening the output may take before start_player gives up: a
// hung sound server must not hold a reading (and the clips of the next one,
// which wait for the same opening) for ever.
inline constexpr std::chrono::milliseconds OUTPUT_OPEN_TIMEOUT = std::chrono::seconds(10);
// The poll of the end of playback. The queue itself tells when it played
// out (within milliseconds); the poll is only a fallback for a queue that
// cannot tell, so it is long: every round wakes a worker and a job.
inline constexpr std::chrono::milliseconds PLAYBACK_POLL = std::chrono::seconds(1);

class SpeechControl {
 public:
  SpeechControl(ProviderAccess access, KeyStorePtr keys,
                std::shared_ptr<AudioOutput> output = default_audio_output());

  ProviderAccess provider_access;
  std::vector<Millis> retry_waits{PROVIDER_WAITS.begin(), PROVIDER_WAITS.end()};
  KeyStorePtr key_store;
  std::shared_ptr<PlayerSlot> player_slot = std::make_shared<PlayerSlot>();
  std::shared_ptr<ReadingGeneration> generation = std::make_shared<ReadingGeneration>();
  // The audio layer and the time limits, replaceable in tests.
  std::shared_ptr<AudioOutput> output;
  std::chrono::milliseconds open_timeout = OUTPUT_OPEN_TIMEOUT;
  std::chrono::milliseconds playback_poll = PLAYBACK_POLL;
  // Steps a stop abandoned and that have not yet ended (each is cancelled and
  // ends soon after); whoever shuts the runtime down can wait for 0.
  std::shared_ptr<std::atomic<int>> running_steps = std::make_shared<std::atomic<int>>(0);

  std::uint64_t bump_generation() { return generation->bump(); }
  // Raises the generation, then clears the player; the new generation.
  std::uint64_t stop_reading();
  void pause_reading();
  void resume_reading();
  bool reading_superseded(std::uint64_t g) const { return generation->current() != g; }
  bool playback_finished();
};

void player_stop(PlayerSlot& slot);
void player_pause(PlayerSlot& slot);
void player_resume(PlayerSlot& slot);
bool playback_finished(PlayerSlot& slot);

// "10 s", or "250 ms" for a time that is not whole seconds.
std::string duration_text(std::chrono::milliseconds d);

// Opens the default output on a new "talvio-playback" thread and waits at
// most `limit` for it; the error is the audio layer's text.
Result<Player, std::string> start_player(const std::shared_ptr<AudioOutput>& output, std::chrono::milliseconds limit);

// true: appended; false: refused (rate 0, or the generation moved on). An
// output that failed is replaced by a new one, unless it held sound of this
// very reading: then the reading has lost sound and gets the failure.
Result<bool, std::string> play_samples(PlayerSlot& slot, AudioClip clip, const ReadingGeneration& generation,
                                       std::uint64_t g, const std::shared_ptr<AudioOutput>& output,
                                       std::chrono::milliseconds open_limit);

// The key group and part limits of each service.
PartLimits part_limits_for(TtsProvider provider);

// What one reading reads of the settings snapshot.
struct ReadRequest {
  std::string text;
  std::optional<bool> consent;
  TtsProvider provider = TtsProvider::Mistral;
  std::map<std::string, std::string> voices;
  float speed = 1.0f;
  // Whether the one who asked can still stop the reading (its page is still
  // shown); unset: always. Asked once the reading holds its generation, so
  // a stop that follows the end of that page always reaches it.
  std::function<bool()> wanted;
};

enum class ReadOutcome { Done, Stopped, NeedsConsent };
std::string_view text_of(ReadOutcome outcome);

using ProgressCallback = std::function<void(std::uint64_t part, std::uint64_t parts)>;

boost::asio::awaitable<Result<ReadOutcome, SpeechError>> read_aloud(ReadRequest request, SpeechControl& control,
                                                                   ProgressCallback progress, Runtime& runtime);

}  // namespace talvio
