/*
 * Builds the long-lived services and hands out their changeable parts under small locks. create()
 * makes the HTTP client first, so its failure returns before anything else is built; the
 * constructor then wires keys and stores together, and dictation, assistant and speech are added
 * over those finished members. The remaining calls read or set one guarded value, make the texts
 * keeper on first need, or pass one request on to both data keys or both stores that use the spare
 * folder.
 */
#include "services/services.hpp"

#include <cstdio>

#include "reader.hpp"

#include "audio/audio_host.hpp"
#include "dictation/dictation.hpp"
#include "app/app_info.hpp"
#include "llm/assistant.hpp"
#include "providers/credential_key_store.hpp"
#include "providers/shared_key_reads.hpp"
#include "platform/events.hpp"
#include "store/atomic_file.hpp"

namespace talvio::desktop {

namespace fs = std::filesystem;

namespace {

// The sound output as the reading gets it, resolved when a reading first
// opens it: the set-up step builds these services on the main thread while
// the page loads, and loading the sound module there would hold up the
// engine's own work on that thread (and the window's first showing).
class OutputOnFirstUse final : public AudioOutput {
 public:
  // The output is looked up at each opening and not kept, so constructing this object loads
  // nothing.
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    return default_audio_output()->open_default_output();
  }
};

}  // namespace

// Members are initialized in the order the class declares them, whatever the order here, and later
// ones read earlier ones: the data keys take `keys`, the stores take the data keys and
// `spare_folder`. Declaring one of these above a member it reads would hand it something not yet
// built.
Services::Services(KeyStorePtr keys_in, ProviderAccess providers_in, const fs::path& data_folder,
                   const fs::path& spare_folder_in)
    : keys(SharedKeyReads::over(std::move(keys_in))),
      providers(std::move(providers_in)),
      client(ProviderClient{providers}),
      unsent_key(keys, KeyEntry::unsent_key()),
      history_key(keys, KeyEntry::history_key()),
      spare_folder(spare_folder_in),
      unsent(std::make_shared<UnsentStore>(data_folder / "unsent", unsent_key, spare_folder)),
      history(std::make_shared<HistoryStore>(data_folder / "history.tlvh", history_key)),
      draft(std::make_shared<DraftStore>(data_folder / "draft.tlvd", unsent_key, spare_folder)),
      restart_mark(data_folder / "restart-mark") {}

Services::~Services() = default;

Result<std::shared_ptr<Services>, ProviderError> Services::create(const fs::path& data_folder) {
  return create(data_folder, std::make_shared<CredentialKeyStore>(kAppIdentifier), provider_urls_from_env(default_provider_urls()),
                spare_folder_from_env());
}

Result<std::shared_ptr<Services>, ProviderError> Services::create(const fs::path& data_folder, KeyStorePtr keys,
                                                                  ProviderUrls urls) {
  return create(data_folder, std::move(keys), std::move(urls), fs::path());
}

Result<std::shared_ptr<Services>, ProviderError> Services::create(const fs::path& data_folder, KeyStorePtr keys,
                                                                  ProviderUrls urls, const fs::path& spare_folder) {
  auto access = build_http_client(std::move(urls));
  if (!access) return err(std::move(access).error());
  // The constructor is private, which std::make_shared could not reach, hence the plain `new`.
  std::shared_ptr<Services> services(
      new Services(std::move(keys), std::move(access).value(), data_folder, spare_folder));
  services->dictation = std::make_shared<Dictation>(services->client, services->keys, services->unsent);
  services->assistant = std::make_shared<Assistant>(services->providers, services->keys);
  services->speech =
      std::make_shared<SpeechControl>(services->providers, services->keys, std::make_shared<OutputOnFirstUse>());
  return services;
}

std::shared_ptr<AudioHost> Services::audio_host() const {
  std::lock_guard lock(audio_host_mutex_);
  // The copy is made under the lock, so a caller keeps its host alive even when use_audio_host()
  // replaces it right after.
  if (audio_host_) return audio_host_;
  // The platform's host lives for the whole process; the pointer does not own it.
  return std::shared_ptr<AudioHost>(std::shared_ptr<AudioHost>(), &default_audio_host());
}

// Null goes back to the platform's host. A replaced host that nobody else holds is destroyed with
// the lock held, so its destructor must not call audio_host().
void Services::use_audio_host(std::shared_ptr<AudioHost> host) {
  std::lock_guard lock(audio_host_mutex_);
  audio_host_ = std::move(host);
}

LiveWaits Services::live_waits() const {
  std::lock_guard lock(live_waits_mutex_);
  return live_waits_;
}

void Services::set_live_waits(const LiveWaits& waits) {
  std::lock_guard lock(live_waits_mutex_);
  live_waits_ = waits;
}

// Only the first call's `app` is used; later calls return the keeper made with it.
TextsKeeper& Services::texts(AppHandle& app) const {
  // A lock rather than std::call_once: a making that fails (memory
  // exhausted) must leave the next caller free to try again, and a
  // call_once whose function threw blocks every later caller under the
  // thread sanitizer's runtime.
  std::lock_guard lock(texts_mutex_);
  if (!texts_) {
    TextsKeeper::Outside outside;
    outside.ask_page_to_write = [events = app.platform().events](const std::string& payload) {
      if (events) events->emit(kDraftWriteEvent, payload);
    };
    // The documents are captured by reference, so they must outlive every use the keeper makes of
    // this function.
    outside.still_taken = [&documents = app.documents()](std::uint64_t page) { return documents.still_taken(page); };
    outside.now = [] { return TextsKeeper::Clock::now(); };
    // texts_ is set only after the keeper is complete; a throw before that leaves it null for the
    // next caller.
    texts_ = std::make_unique<TextsKeeper>(draft, unsent_key, held_texts, std::move(outside));
  }
  return *texts_;
}

UiLanguage Services::ui_language() const {
  std::lock_guard lock(ui_language_mutex_);
  return ui_language_;
}

void Services::set_ui_language(UiLanguage language) {
  std::lock_guard lock(ui_language_mutex_);
  ui_language_ = language;
}

Status<SealError> Services::prefetch_data_keys(bool create) const {
  if (auto u = unsent_key.prefetch(create); !u) return u;
  return history_key.prefetch(create);
}

// Both keys get the same point in time, not a span each, so their waits do not add up.
void Services::data_keys_fail_fast(DataKey::Clock::time_point deadline) const {
  unsent_key.fail_fast(deadline);
  history_key.fail_fast(deadline);
}

SpareGathering Services::gather_spare_folder() const {
  // Stale temporaries go before the stores gather, and only when the folder could be opened as a
  // private one.
  if (!spare_folder.empty() && open_private_folder(spare_folder, false)) remove_stale_temporaries(spare_folder);
  SpareGathering all = unsent->gather();
  SpareGathering draft_part = draft->gather();
  all.moved += draft_part.moved;
  all.left += draft_part.left;
  all.refused += draft_part.refused;
  // One problem is kept: the recordings' if there is one, else the draft's.
  if (all.problem.empty()) all.problem = std::move(draft_part.problem);
  // A start with nothing to report writes no line. Refused files are worded as part of those left:
  // 3 left and 1 refused reads "3 left there, of them 1 not a recording or draft".
  if (all.moved > 0 || all.left > 0 || all.refused > 0 || !all.problem.empty()) {
    std::string line = "talvio: from the spare folder " + spare_folder.string() + ": " + std::to_string(all.moved) +
                       " file(s) moved back into the data folder, " + std::to_string(all.left) + " left there";
    if (all.refused > 0) line += ", of them " + std::to_string(all.refused) + " not a recording or draft (left untouched)";
    if (!all.problem.empty()) line += " (" + all.problem + ")";
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  return all;
}

}  // namespace talvio::desktop
