// AppState: the settings in memory behind one mutex, the file they live in,
// where a damaged file was moved at start, and whether the dictation shortcut
// is registered right now. Created once at set-up and never replaced.
//
// Readers copy the settings under the lock. Every change is written to
// "settings.json" while the lock is held, and memory is replaced only after
// the write succeeded, so a failed save leaves memory and file as they were.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "state/settings.hpp"
#include "state/settings_error.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

class AppState {
 public:
  AppState(std::filesystem::path settings_path, std::optional<std::filesystem::path> recovered_from,
           Settings settings)
      : settings_path_(std::move(settings_path)),
        settings_recovered_from_(std::move(recovered_from)),
        settings_(std::move(settings)) {}
  AppState(const AppState&) = delete;
  AppState& operator=(const AppState&) = delete;

  const std::filesystem::path& settings_path() const { return settings_path_; }
  // Where an invalid "settings.json" was moved at start; none normally.
  const std::optional<std::filesystem::path>& settings_recovered_from() const {
    return settings_recovered_from_;
  }

  bool shortcut_registered() const { return shortcut_registered_.load(); }
  void set_shortcut_registered(bool registered) { shortcut_registered_.store(registered); }

  Settings snapshot() const {
    std::lock_guard lock(mutex_);
    return settings_;
  }

  // Builds the new settings from the current ones under the lock, saves them
  // and only then keeps them. The settings lock is a leaf: `build` must not
  // take any other lock.
  template <class Build>
  Result<Settings, SettingsError> change(Build build) {
    std::lock_guard lock(mutex_);
    Settings next = build(static_cast<const Settings&>(settings_));
    auto saved = save(next);
    if (!saved.ok()) return err(std::move(saved).error());
    settings_ = next;
    return next;
  }

  // Writes the record in the file form to `settings_path` atomically.
  Status<SettingsError> save(const Settings& settings) const;

 private:
  const std::filesystem::path settings_path_;
  const std::optional<std::filesystem::path> settings_recovered_from_;
  mutable std::mutex mutex_;
  Settings settings_;
  std::atomic<bool> shortcut_registered_{false};
};

// What loading "settings.json" found.
struct SettingsLoad {
  enum class Kind { Loaded, Missing, Recovered };
  Kind kind;
  Settings settings;
  std::filesystem::path moved_to;  // Recovered only
};

// The file's settings, none when it does not exist, or the error: Io when it
// cannot be read (a folder, no permission), Invalid when its content is not
// valid settings.
Result<std::optional<Settings>, SettingsError> read_settings_file(const std::filesystem::path& path);
// As above, but an invalid file is moved aside to the first
// "settings.json.invalid", "-2", "-3", … name that does not exist and the
// defaults apply. A name that exists is never replaced.
Result<SettingsLoad, SettingsError> load_settings_file(const std::filesystem::path& path);
// The set-up step's loading: logs a recovery to standard error and
// normalises the dictation models in memory (the file is not rewritten).
Result<std::shared_ptr<AppState>, SettingsError> load_settings_store(const std::filesystem::path& path);

Status<SettingsError> write_settings_file(const AppState& state, const Settings& settings);
Settings settings_snapshot(const AppState& state);
// The caller's settings with the stored consent and shortcut kept and the
// models normalised, saved and then kept; answers them as stored.
Result<Settings, SettingsError> replace_settings(AppState& state, Settings settings);
// The only writer of "dataProcessingConsent".
Result<Settings, SettingsError> set_consent_setting(AppState& state, std::optional<bool> consent);
// The dictation shortcut; none stands for the default one.
Result<Settings, SettingsError> store_shortcut_setting(AppState& state, std::optional<std::string> shortcut);

}  // namespace talvio::desktop
