// Why a global shortcut was refused or could not be registered.
#pragma once

#include <string>

namespace talvio::desktop {

struct ShortcutError {
  enum class Kind { Invalid, NeedsModifier, Reserved, Taken };
  Kind kind;
  std::string text;  // Invalid: the parser's message; Taken: the service's text

  static ShortcutError invalid(std::string why) { return {Kind::Invalid, std::move(why)}; }
  static ShortcutError needs_modifier() { return {Kind::NeedsModifier, {}}; }
  static ShortcutError reserved() { return {Kind::Reserved, {}}; }
  static ShortcutError taken(std::string why) { return {Kind::Taken, std::move(why)}; }

  std::string message() const {
    switch (kind) {
      case Kind::Invalid: return "not a shortcut: " + text;
      case Kind::NeedsModifier: return "a shortcut needs Cmd, Ctrl or Alt, unless it is a function key";
      case Kind::Reserved: return "the system and most apps use this shortcut";
      case Kind::Taken: return "the shortcut could not be registered: " + text;
    }
    return {};
  }
  bool operator==(const ShortcutError&) const = default;
};

}  // namespace talvio::desktop
