// Services: the one record of long-lived services every command reaches,
// built once by the set-up step from the per-user data folder and never
// rebuilt. Building it touches neither the disk nor the credential store:
// paths are joined and data keys prepared, nothing more.
//
// Every mutable member has its own guard (the run-time slots, the audio
// host, the live waits and the interface language a lock each, the
// generation counter and the reading's page are atomic, the stores and data
// keys keep their own locks), so Services is shared read-only by the main
// thread, the workers and the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>

#include "providers/http.hpp"
#include "providers/key_store.hpp"
#include "app/app.hpp"
#include "services/live_waits.hpp"
#include "services/recording_stops.hpp"
#include "services/texts_keeper.hpp"
#include "services/wind_ups.hpp"
#include "state/settings.hpp"
#include "store/draft_store.hpp"
#include "store/held_texts.hpp"
#include "store/history_store.hpp"
#include "store/sealed.hpp"
#include "store/unsent_store.hpp"
#include "util/result.hpp"

namespace talvio {
// Members built by their own subsystems (dictation, read-aloud, AI actions,
// capture, live transcription); Services holds them without needing their
// definitions.
class Dictation;
class SpeechControl;
class Assistant;
class CaptureHandle;
class LiveSession;
class AudioHost;
}  // namespace talvio

namespace talvio::desktop {

// A lock-protected slot for one running thing, empty at start.
template <class T>
struct Slot {
  std::mutex mutex;
  std::shared_ptr<T> value;
};

class Services {
 public:
  // The product's Services: the credential store under the application
  // identifier and the default provider addresses, which the environment
  // variable TALVIO_PROVIDER_URLS may point elsewhere (local test servers);
  // the spare folder of the kept recordings and the draft is
  // /var/tmp/talvio-<uid>, or TALVIO_SPARE_DIR (spare_folder.hpp).
  // The only failure is a client that cannot be built.
  static Result<std::shared_ptr<Services>, ProviderError> create(const std::filesystem::path& data_folder);
  // The same over a given key store and addresses (tests), with no spare
  // folder, so that a test never reaches a folder shared by other runs.
  static Result<std::shared_ptr<Services>, ProviderError> create(const std::filesystem::path& data_folder,
                                                                 KeyStorePtr keys, ProviderUrls urls);
  // The same with the given spare folder (none when empty).
  static Result<std::shared_ptr<Services>, ProviderError> create(const std::filesystem::path& data_folder,
                                                                 KeyStorePtr keys, ProviderUrls urls,
                                                                 const std::filesystem::path& spare_folder);

  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;
  ~Services();

  // The shared credential-store access; every member holds this one.
  const KeyStorePtr keys;
  // The base addresses and the one HTTP client.
  const ProviderAccess providers;
  // A copy paired with its own waits: key checks and model lists.
  const ProviderClient client;

  // Built by their subsystems' constructors in `create`; null until those
  // subsystems are part of the build.
  std::shared_ptr<Assistant> assistant;
  // Read-aloud: the reading generation, the player and their access.
  std::shared_ptr<SpeechControl> speech;
  // The page whose reading runs (or ran last): the wind-up of an ended page
  // stops the reading only when that page started it, never the next
  // page's.
  std::atomic<std::uint64_t> reading_page{0};
  std::shared_ptr<Dictation> dictation;

  // The data key of the kept recordings and the draft: one credential entry
  // ("unsent-key"), one key, one cache for both.
  const DataKey unsent_key;
  // The data key of the history ("history-key").
  const DataKey history_key;
  // Where the kept recordings and the draft go when the data folder
  // refuses a write; empty for none.
  const std::filesystem::path spare_folder;
  // The kept recordings ("unsent"); the dictation service holds this same
  // store, and the kept-recording commands use it.
  const std::shared_ptr<UnsentStore> unsent;
  // "history.tlvh" with its own data key ("history-key").
  const std::shared_ptr<HistoryStore> history;
  // "draft.tlvd" with the key of the kept recordings.
  const std::shared_ptr<DraftStore> draft;
  // The page's texts no write could put on disk, in memory until one does.
  const std::shared_ptr<HeldTexts> held_texts = std::make_shared<HeldTexts>();
  // "restart-mark".
  const std::filesystem::path restart_mark;

  // The running recording and its live transcription; filled and emptied by
  // the dictation subsystem only. The live feeder, the only code holding
  // both, takes `live` first.
  Slot<CaptureHandle> recording;
  Slot<LiveSession> live;
  // Raised by one each time a recording starts.
  std::atomic<std::uint64_t> recording_generation{0};
  // The page that started the running recording; under recording.mutex.
  std::uint64_t recording_page = 0;
  // The recordings between their slot and the registry (see RecordingStops).
  RecordingStops recording_stops;

  // The audio device layer recordings are made from and microphones listed
  // from: the platform's own until another one is set (tests use a
  // scripted one).
  std::shared_ptr<AudioHost> audio_host() const;
  void use_audio_host(std::shared_ptr<AudioHost> host);

  // The waits of the live sessions of the recordings; read once by each
  // session as it starts and by each finish.
  LiveWaits live_waits() const;
  void set_live_waits(const LiveWaits& waits);

  // The interface language last reported by the page; English at start.
  UiLanguage ui_language() const;
  void set_ui_language(UiLanguage language);

  // Fetches both data keys into their caches ahead of need, so that
  // keeping a recording or the draft later (the program's end above all)
  // does not wait on the credential store. With `create`, a missing key is
  // made (the start, a recording about to start: what follows will need
  // one); without, the credential store is only read. Blocks on the credential store: call it
  // on the blocking side. Costs nothing once both are cached. The first
  // failure, of the unsent key first; a store that fails is not asked for
  // the second key.
  Status<SealError> prefetch_data_keys(bool create) const;
  // Set while a fetch ahead runs on the blocking side (one at a time: a
  // frozen credential store then holds one thread, not one per recording).
  mutable std::atomic<bool> fetching_data_keys{false};

  // The keeper of the page's texts, made by the first that needs it with
  // the page side of `app` (the documents and the events); every later
  // call gets the same one.
  TextsKeeper& texts(AppHandle& app) const;
  // The wind-ups of the ends.
  mutable WindUps wind_ups;

  // The give-up switch of both data keys (DataKey::fail_fast), for the
  // program's end: no wait for the credential store outlasts `deadline`.
  void data_keys_fail_fast(DataKey::Clock::time_point deadline = DataKey::Clock::time_point::max()) const;

  // Moves what the spare folder holds back into the data folder (a start's
  // work): the kept recordings, then a newer draft. What cannot be moved
  // stays there and is used from there. Blocks on the disk (a move to
  // another file system copies): call it on the blocking side. Writes one
  // "talvio: " line to standard error when something was moved or left.
  SpareGathering gather_spare_folder() const;

 private:
  Services(KeyStorePtr keys, ProviderAccess providers, const std::filesystem::path& data_folder,
           const std::filesystem::path& spare_folder);

  mutable std::mutex texts_mutex_;
  mutable std::unique_ptr<TextsKeeper> texts_;
  mutable std::mutex ui_language_mutex_;
  UiLanguage ui_language_ = UiLanguage::En;
  // Empty: the platform's.
  mutable std::mutex audio_host_mutex_;
  std::shared_ptr<AudioHost> audio_host_;
  mutable std::mutex live_waits_mutex_;
  LiveWaits live_waits_;
};

}  // namespace talvio::desktop
