#include "wiring/setup.hpp"

#include "commands/dictation.hpp"
#include "common/diagnostics.hpp"
#include "app/app_info.hpp"
#include "app/main_window.hpp"
#include "app/shortcut.hpp"
#include "app/tray.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"
#include "store/atomic_file.hpp"
#include "store/key_wait.hpp"
#include "util/clock.hpp"

namespace talvio::desktop {

namespace {

// The gathering of the spare folder opens what it must compare (a spare
// draft, a recording an earlier version set aside) with the data key: the
// key is waited for without a thread, on the ask every waiter shares, and
// the gathering then runs on the blocking pool with its answer, never
// waiting there for a frozen keyring. The stores use either place meanwhile.
awaitable<void> gather_spare_folder(AppHandle& app, std::shared_ptr<Services> services) {
  const std::optional<SealError> answer = co_await key_answered(services->unsent_key, false);
  auto job = [services, answer] {
    std::optional<DataKey::Scope> given;
    if (answer) given.emplace(services->unsent_key, answer);
    services->gather_spare_folder();
  };
  auto gathered = co_await app.runtime().run_blocking(std::move(job));
  if (!gathered.ok()) log_could_not("gather the spare folder", gathered.error());
}

}  // namespace

Status<std::string> setup_app(AppHandle& app, const SetupSteps& steps) {
  auto config = steps.config_folder();
  if (!config.ok()) return err(std::move(config).error());

  // Temporaries of writes that a crash or a kill cut short are gone before
  // anything is written again.
  remove_stale_temporaries(*config);
  auto state = load_settings_store(*config / "settings.json");
  if (!state.ok()) return err(state.error().message());
  const UiLanguage language = settings_snapshot(**state).ui_language.value_or(UiLanguage::En);
  app.manage(*state);

  auto data = steps.data_folder();
  if (!data.ok()) return err(std::move(data).error());
  if (*data != *config) remove_stale_temporaries(*data);
  auto services = steps.build_services(*data);
  if (!services.ok()) return err(std::move(services).error());
  app.manage(*services);
  // What an earlier run had to put in the spare folder comes back into the
  // data folder; on the blocking pool, as a move to another file system
  // copies. The stores use either place meanwhile.
  if (*services) {
    app.runtime().spawn(gather_spare_folder(app, *services));
    // The data keys in hand before anything needs them: the keyring may
    // lock or go (a screen lock, the session's end) at any moment after the
    // start, and what is typed or recorded from then on is sealed with
    // them; a first start makes them, as its first texts need one as much.
    // In the background: a frozen keyring holds that job, not the start.
    // It costs the credential-store client (libsecret, GIO, a D-Bus
    // connection) in the memory of a program idle in the tray.
    commands::fetch_data_keys_ahead(app);
  }

  auto tray = build_tray(app, language);
  if (!tray.ok()) return err(std::move(tray).error());

  (*state)->set_shortcut_registered(register_stored_shortcut(app, **state));

  const RestartMark mark = *services && steps.take_restart_mark
                               ? steps.take_restart_mark(**services, unix_time_now(), kAppVersion)
                               : RestartMark::None;
  switch (mark) {
    case RestartMark::Shown: show_main_window(app); break;
    case RestartMark::Hidden: hide_main_window(app); break;
    case RestartMark::None:
      if (started_at_login(steps.args)) {
        hide_main_window(app);
      } else {
        show_main_window(app);
      }
      break;
  }
  return {};
}

std::string setup_failure_line(const std::string& cause) {
  return "Failed to setup app: error encountered during setup hook: " + cause;
}

}  // namespace talvio::desktop
