#include "services/services.hpp"

#include "reader.hpp"

#include "dictation/dictation.hpp"
#include "lib/app_info.hpp"
#include "llm/assistant.hpp"
#include "providers/credential_key_store.hpp"

namespace talvio::desktop {

namespace fs = std::filesystem;

namespace {

// The sound output as the reading gets it, resolved when a reading first
// opens it: the set-up step builds these services on the main thread while
// the page loads, and loading the sound module there would hold up the
// engine's own work on that thread (and the window's first showing).
class OutputOnFirstUse final : public AudioOutput {
 public:
  Result<std::unique_ptr<OutputStream>, std::string> open_default_output() override {
    return default_audio_output()->open_default_output();
  }
};

}  // namespace

Services::Services(KeyStorePtr keys_in, ProviderAccess providers_in, const fs::path& data_folder)
    : keys(std::move(keys_in)),
      providers(std::move(providers_in)),
      client(ProviderClient{providers}),
      unsent_key(keys, KeyEntry::unsent_key()),
      unsent(std::make_shared<UnsentStore>(data_folder / "unsent", unsent_key)),
      history(std::make_shared<HistoryStore>(data_folder / "history.tlvh", DataKey(keys, KeyEntry::history_key()))),
      draft(std::make_shared<DraftStore>(data_folder / "draft.tlvd", unsent_key)),
      restart_mark(data_folder / "restart-mark") {}

Services::~Services() = default;

Result<std::shared_ptr<Services>, ProviderError> Services::create(const fs::path& data_folder) {
  auto keys = std::make_shared<CredentialKeyStore>(kAppIdentifier);
  return create(data_folder, std::move(keys), provider_urls_from_env(default_provider_urls()));
}

Result<std::shared_ptr<Services>, ProviderError> Services::create(const fs::path& data_folder, KeyStorePtr keys,
                                                                  ProviderUrls urls) {
  auto access = build_http_client(std::move(urls));
  if (!access) return err(std::move(access).error());
  std::shared_ptr<Services> services(new Services(std::move(keys), std::move(access).value(), data_folder));
  services->dictation = std::make_shared<Dictation>(services->client, services->keys, services->unsent);
  services->assistant = std::make_shared<Assistant>(services->providers, services->keys);
  services->speech =
      std::make_shared<SpeechControl>(services->providers, services->keys, std::make_shared<OutputOnFirstUse>());
  return services;
}

UiLanguage Services::ui_language() const {
  std::lock_guard lock(ui_language_mutex_);
  return ui_language_;
}

void Services::set_ui_language(UiLanguage language) {
  std::lock_guard lock(ui_language_mutex_);
  ui_language_ = language;
}

}  // namespace talvio::desktop
