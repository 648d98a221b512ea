// The dictation service: the one record that holds what a dictation needs
// (provider access, key store, the store of kept recordings) over the
// registry of finished recordings held in memory (pending_registry.hpp);
// and `send_recording`, which decides by the consent answer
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
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "audio/audio_clip.hpp"
#include "dictation/dictation_error.hpp"
#include "dictation/pending_registry.hpp"
#include "dictation/pipeline.hpp"
#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "runtime/runtime.hpp"
#include "store/unsent_store.hpp"
#include "util/result.hpp"

namespace talvio {

// The interface language's locale and speaker word, indexed like the
// interface languages (de, en, es).
inline constexpr std::array<std::string_view, 3> UI_LOCALES = {"de-DE", "en-US", "es-ES"};
inline constexpr std::array<std::string_view, 3> SPEAKER_WORDS = {"Person", "Speaker", "Persona"};

class Dictation : public PendingRegistry {
 public:
  Dictation(ProviderClient client, KeyStorePtr keys, std::shared_ptr<UnsentStore> unsent);
  Dictation(const Dictation&) = delete;
  Dictation& operator=(const Dictation&) = delete;

  const ProviderClient& client() const { return client_; }
  const KeyStorePtr& keys() const { return keys_; }
  const std::shared_ptr<UnsentStore>& unsent() const { return unsent_; }

  // ---- kept recordings (each one blocking job, awaited) ----

  // Keeps the registry's recording `id` (pending or being sent) on disk as
  // unsent; it leaves the registry once written. On any failure it is
  // pending again under `id` before this returns; NoRecording when the
  // registry does not have it (a wind-up took it and keeps it itself).
  // With `hold_unkept`, one that could be kept nowhere is held again
  // instead, as an end holds one: listed with the kept recordings and tried
  // again by the retry of what is held.
  awaitable<Result<UnsentRecording, DictationError>> keep_pending(Runtime& runtime, std::uint64_t id,
                                                                  std::uint64_t created_at,
                                                                  bool hold_unkept = false);
  // The listed kept recording with exactly this id, or none.
  awaitable<Result<std::optional<UnsentRecording>, DictationError>> find_unsent(Runtime& runtime,
                                                                                std::string id);
  awaitable<Result<std::string, DictationError>> read_unsent(Runtime& runtime, std::string id);
  awaitable<Status<DictationError>> remove_unsent(Runtime& runtime, std::string id);

  // Blocking: tries again to keep every recording held in memory after its
  // keep failed (listed as held and not being sent), under the id it is
  // listed as (so a page that sends or deletes it by that id finds it kept);
  // each one written leaves the registry, each that fails stays held and
  // listed. How many were kept.
  std::size_t keep_held(std::uint64_t created_at);

 private:
  ProviderClient client_;
  KeyStorePtr keys_;
  std::shared_ptr<UnsentStore> unsent_;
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
  // Whether the one who asked still waits for the text (its page is still
  // shown); unset: always. A text nobody waits for would be lost, so the
  // recording is kept instead, and a kept recording stays on disk.
  std::function<bool()> wanted;
  // The page that asked; a send of a kept recording is that page's until
  // it ends.
  std::uint64_t owner = kNoOwner;
};

// The core of `dictation_send`: every consent decision and where the
// recording goes when the send fails.
awaitable<Result<DictationOutcome, DictationError>> send_recording(Runtime& runtime, Dictation& dictation,
                                                                   SendRequest request);

}  // namespace talvio
