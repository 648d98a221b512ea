// CommandError: the one value every failed command answers. Each layer's own
// error is wrapped unchanged; `serialize_command_error` turns it into the
// object the page reads ({"code","detail","group","kept","kind","message",
// "pending"}, members sorted by name, absent ones left out).
#pragma once

#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "audio/capture_error.hpp"
#include "audio/decode_error.hpp"
#include "dictation/dictation_error.hpp"
#include "common/shortcut_error.hpp"
#include "llm/assistant_error.hpp"
#include "providers/key_store.hpp"
#include "providers/provider_error.hpp"
#include "state/settings_error.hpp"
#include "store/store_errors.hpp"
#include "tts/speech_error.hpp"

namespace talvio::desktop {

// An error of the web-view application framework (window, tray, menu,
// event, path), carried as its own text.
struct AppError {
  std::string text;
};
struct NotAudio {};
struct NotRecording {};
struct EmptyKey {};
struct MissingKey {
  KeyGroup group;
};
struct TaskFailed {
  std::string text;
};

class CommandError {
 public:
  using Variant = std::variant<SettingsError, AppError, CaptureError, DecodeError, NotAudio, DictationError,
                               AssistantError, SpeechError, TextFileError, ProviderError, KeyError,
                               HistoryError, DraftError, UnsentError, NotRecording, EmptyKey, MissingKey,
                               TaskFailed, ShortcutError>;

  template <class E>
    requires std::is_constructible_v<Variant, E>
  CommandError(E inner) : value_(std::move(inner)) {}

  const Variant& value() const { return value_; }
  template <class E>
  const E* as() const {
    return std::get_if<E>(&value_);
  }

 private:
  Variant value_;
};

// The four optional members that `command_error_code` gives.
struct CommandErrorCode {
  std::optional<std::string> code;
  std::optional<KeyGroup> group;
  std::optional<UnsentRecording> kept;
  std::optional<std::uint64_t> pending;
  // A send's recording that could be kept nowhere: held in memory, listed.
  bool held = false;
};

// One of the eleven area words: "settings", "app", "audio", …
const char* command_error_kind(const CommandError& error);
std::string command_error_message(const CommandError& error);
std::optional<std::string> command_error_detail(const CommandError& error);
CommandErrorCode command_error_code(const CommandError& error);

nlohmann::json serialize_command_error(const CommandError& error);
// The compact JSON text of the object above.
std::string command_error_json(const CommandError& error);

// {"id","createdAt","seconds"} in this order.
nlohmann::ordered_json unsent_recording_json(const UnsentRecording& recording);

}  // namespace talvio::desktop
