// The dictation service: the one record that holds what a dictation needs
// (provider access, key store, the store of kept recordings) and the
// registry of finished recordings held in memory until they are sent, kept
// or discarded; and `send_recording`, which decides by the consent answer
// whether a recording is transcribed, held on disk, or needs the question
// asked first.
//
// A recording is never lost silently: every path that does not give a text
// either leaves it where it was, keeps it on disk, or puts it back in the
// registry under the same id, and the error says which.
#pragma once

#include <utility>  // before Asio: some Boost versions use std::exchange without it

#include <boost/asio/awaitable.hpp>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "audio/audio_clip.hpp"
#include "dictation/dictation_error.hpp"
#include "dictation/pipeline.hpp"
#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "runtime/runtime.hpp"
#include "store/unsent_store.hpp"
#include "util/result.hpp"

namespace talvio {

// A finished recording held in memory: 16 kHz mono 16-bit WAV bytes in one
// shared buffer (never copied once added) and its length in seconds.
struct PendingRecording {
  std::shared_ptr<const std::string> wav;
  double seconds = 0.0;
};

// The interface language's locale and speaker word, indexed like the
// interface languages (de, en, es).
inline constexpr std::array<std::string_view, 3> UI_LOCALES = {"de-DE", "en-US", "es-ES"};
inline constexpr std::array<std::string_view, 3> SPEAKER_WORDS = {"Person", "Speaker", "Persona"};

class Dictation {
 public:
  Dictation(ProviderClient client, KeyStorePtr keys, std::shared_ptr<UnsentStore> unsent);
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  const ProviderClient& client() const { return client_; }
  const KeyStorePtr& keys() const { return keys_; }
  const std::shared_ptr<UnsentStore>& unsent() const { return unsent_; }

  // ---- the pending registry; each call holds the lock for one map step ----

  // Holds the bytes under a new id (1 for the first recording of the
  // process, whether it came from the microphone or a file).
  std::uint64_t add_pending(std::string wav, double seconds);
  // Holds a just-stopped recording under a new id, encoded by `encode`
  // (16 kHz WAV). Should that throw (a failed allocation while converting,
  // above all), the sound is held as a WAV at its own rate instead, which a
  // send converts later; only a failure of that too leaves as the exception.
  using Encoder = std::function<std::string(const AudioClip&)>;
  std::uint64_t add_recording(const AudioClip& clip, double seconds, const Encoder& encode);
  // Removes and gives the recording; NoRecording with the id otherwise.
  Result<PendingRecording, DictationError> take_pending(std::uint64_t id);
  std::optional<double> pending_seconds(std::uint64_t id) const;
  bool has_pending(std::uint64_t id) const;
  // An unknown id changes nothing.
  void discard_pending(std::uint64_t id);
  // Puts a recording back under its id (replacing whatever is there).
  void restore_pending(std::uint64_t id, PendingRecording recording);
  std::size_t pending_count() const;

  // ---- kept recordings (each one blocking job, awaited) ----

  // Keeps the recording on disk as unsent. On any failure the recording is
  // back in the registry under `id` before this returns.
  awaitable<Result<UnsentRecording, DictationError>> keep_pending(Runtime& runtime, std::uint64_t id,
                                                                  PendingRecording recording,
                                                                  std::uint64_t created_at);
  // The listed kept recording with exactly this id, or none.
  awaitable<Result<std::optional<UnsentRecording>, DictationError>> find_unsent(Runtime& runtime,
                                                                                std::string id);
  awaitable<Result<std::string, DictationError>> read_unsent(Runtime& runtime, std::string id);
  awaitable<Status<DictationError>> remove_unsent(Runtime& runtime, std::string id);

 private:
  ProviderClient client_;
  KeyStorePtr keys_;
  std::shared_ptr<UnsentStore> unsent_;
  mutable std::mutex pending_mutex_;
  std::unordered_map<std::uint64_t, PendingRecording> pending_;
  std::atomic<std::uint64_t> next_id_{1};
};

// What `dictation_send` is asked to send.
struct SendSource {
  struct Pending {
    std::uint64_t id;
  };
  struct Unsent {
    std::string id;
  };
  std::variant<Pending, Unsent> value;
};

// The successful answer of `dictation_send`.
struct DictationOutcome {
  enum class Kind { Transcribed, NeedsConsent, Held };
  Kind kind = Kind::NeedsConsent;
  std::string text;           // Transcribed
  UnsentRecording recording{};  // Held

  static DictationOutcome transcribed(std::string t) { return {Kind::Transcribed, std::move(t), {}}; }
  static DictationOutcome needs_consent() { return {Kind::NeedsConsent, {}, {}}; }
  static DictationOutcome held(UnsentRecording r) { return {Kind::Held, {}, std::move(r)}; }
};

// Everything one send needs besides the service record.
struct SendRequest {
  SendSource source;
  DictationChoices settings;
  std::string locale;        // fallback language of the interface
  std::string speaker_word;  // heads speaker lines
  std::uint64_t now = 0;     // createdAt of anything this send keeps
  std::optional<bool> consent;  // none: never asked
};

// The core of `dictation_send`: every consent decision and where the
// recording goes when the send fails.
awaitable<Result<DictationOutcome, DictationError>> send_recording(Runtime& runtime, Dictation& dictation,
                                                                   SendRequest request);

}  // namespace talvio
