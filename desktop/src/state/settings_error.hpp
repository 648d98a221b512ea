// The error of every operation on "settings.json"; both variants carry the
// file's path.
#pragma once

#include <string>

namespace talvio::desktop {

struct SettingsError {
  enum class Kind { Io, Invalid };
  Kind kind;
  std::string path;
  std::string text;  // the OS error's message, or the JSON reader's/writer's message

  static SettingsError io(std::string path, std::string error) {
    return {Kind::Io, std::move(path), std::move(error)};
  }
  static SettingsError invalid(std::string path, std::string error) {
    return {Kind::Invalid, std::move(path), std::move(error)};
  }

  std::string message() const {
    if (kind == Kind::Io) return "could not read or write the settings file " + path + ": " + text;
    return "the settings file " + path + " is not valid: " + text;
  }
  bool operator==(const SettingsError&) const = default;
};

}  // namespace talvio::desktop
