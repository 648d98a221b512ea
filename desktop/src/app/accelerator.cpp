/*
 * Turns accelerator text into modifier flags and one key code, and back into text. The parser cuts
 * the text at each '+', tries every part first as a modifier word and then as a key, and stops at
 * the first part that breaks a rule. Words are compared in capitals, while the stored code takes
 * the spelling of the tables here, so different ways of typing a shortcut end in the same Hotkey.
 * The file keeps no changing state.
 */
#include "app/accelerator.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <optional>
#include <vector>

namespace talvio::desktop {
namespace {

std::string upper(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char matters: std::toupper is undefined for a negative char, which a byte
  // beyond ASCII can be.
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Key code names with no digit or letter pattern of their own.
constexpr std::array<std::string_view, 53> kNamedKeys = {
    "Backquote",     "Backslash",      "BracketLeft",      "BracketRight",   "Comma",
    "Equal",         "IntlBackslash",  "Minus",            "Period",         "Quote",
    "Semicolon",     "Slash",          "Space",            "Tab",            "Enter",
    "Backspace",     "Delete",         "Insert",           "Home",           "End",
    "PageUp",        "PageDown",       "ArrowUp",          "ArrowDown",      "ArrowLeft",
    "ArrowRight",    "Escape",         "CapsLock",         "NumLock",        "ScrollLock",
    "PrintScreen",   "Pause",          "ContextMenu",      "NumpadAdd",      "NumpadSubtract",
    "NumpadMultiply", "NumpadDivide",  "NumpadDecimal",    "NumpadEnter",    "NumpadEqual",
    "AudioVolumeUp", "AudioVolumeDown", "AudioVolumeMute", "MediaPlayPause", "MediaStop",
    "MediaTrackNext", "MediaTrackPrevious", "IntlRo",      "IntlYen",        "Help",
    "Convert",       "NonConvert",     "KanaMode"};

struct ShortForm {
  std::string_view word;  // in capitals
  std::string_view code;
};
// '+' has no entry because the parser has already split on it; the word "plus" stands in for it.
constexpr std::array<ShortForm, 28> kShortForms = {{
    {"UP", "ArrowUp"},        {"DOWN", "ArrowDown"},    {"LEFT", "ArrowLeft"},
    {"RIGHT", "ArrowRight"},  {"ESC", "Escape"},        {"RETURN", "Enter"},
    {"DEL", "Delete"},        {"INS", "Insert"},        {"PAGEUP", "PageUp"},
    {"PAGEDOWN", "PageDown"}, {"PRINTSCREEN", "PrintScreen"}, {"BACKSPACE", "Backspace"},
    {"`", "Backquote"},       {"\\", "Backslash"},      {"[", "BracketLeft"},
    {"]", "BracketRight"},    {",", "Comma"},           {"=", "Equal"},
    {"-", "Minus"},           {".", "Period"},          {"'", "Quote"},
    {";", "Semicolon"},       {"/", "Slash"},           {"PLUS", "NumpadAdd"},
    {"VOLUMEUP", "AudioVolumeUp"}, {"VOLUMEDOWN", "AudioVolumeDown"},
    {"VOLUMEMUTE", "AudioVolumeMute"}, {"MEDIAPLAYPAUSE", "MediaPlayPause"},
}};

bool all_digits(std::string_view text) {
  // std::all_of is true for an empty range, so without the first test an empty text would pass as
  // a number.
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The key code name of one token, or none.
std::optional<std::string> key_code(std::string_view token) {
  // Matching goes from patterns to tables, and each branch rebuilds the name in its canonical
  // case: "d" and "keyd" both give "KeyD", "5" gives "Digit5", "numpad7" gives "Numpad7". A lone
  // "f" is caught here as a letter, before the function keys.
  const std::string up = upper(token);
  if (up.size() == 1 && up[0] >= 'A' && up[0] <= 'Z') return "Key" + up;
  if (up.size() == 1 && up[0] >= '0' && up[0] <= '9') return "Digit" + up;
  if (up.size() == 4 && up.rfind("KEY", 0) == 0 && up[3] >= 'A' && up[3] <= 'Z') {
    return "Key" + up.substr(3);
  }
  if (up.size() == 6 && up.rfind("DIGIT", 0) == 0 && all_digits(up.substr(5))) {
    return "Digit" + up.substr(5);
  }
  if (up.size() == 7 && up.rfind("NUMPAD", 0) == 0 && all_digits(up.substr(6))) {
    return "Numpad" + up.substr(6);
  }
  if (up.size() >= 2 && up[0] == 'F' && all_digits(up.substr(1)) && up[1] != '0') {
    // At most three digits reach std::stoi, so a long run such as "F99999999999" cannot overflow
    // and throw; the length test below then refuses it. "F35" passes and "F36" does not. A leading
    // zero, as in "F01", never enters this branch.
    int n = std::stoi(up.substr(1, 3));
    if (up.size() <= 3 && n >= 1 && n <= 35) return "F" + std::to_string(n);
    return std::nullopt;
  }
  for (std::string_view name : kNamedKeys) {
    // Returns the table's spelling, not the caller's: "pageup" gives "PageUp".
    if (upper(name) == up) return std::string(name);
  }
  for (const auto& form : kShortForms) {
    if (form.word == up) return std::string(form.code);
  }
  return std::nullopt;
}

// Applies a modifier word; false when the token is not one.
bool apply_modifier(const std::string& up, platform::Modifiers& mods) {
  // Expects a word already in capitals. The combined "command or control" words set ctrl, while
  // "CMD" or "COMMAND" alone sets super. Repeating a modifier just sets the same flag again.
  if (up == "CTRL" || up == "CONTROL" || up == "COMMANDORCONTROL" || up == "CMDORCTRL" ||
      up == "CMDORCONTROL" || up == "COMMANDORCTRL") {
    mods.ctrl = true;
  } else if (up == "ALT" || up == "OPTION") {
    mods.alt = true;
  } else if (up == "SHIFT") {
    mods.shift = true;
  } else if (up == "SUPER" || up == "CMD" || up == "COMMAND") {
    mods.super = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

Result<platform::Hotkey, std::string> parse_accelerator(std::string_view text) {
  if (text.empty()) return err(std::string("the accelerator is empty"));
  std::vector<std::string_view> tokens;
  std::size_t start = 0;
  // Empty parts are kept so that the loop below can refuse them: "Ctrl++" splits into "Ctrl" and
  // two empty tokens. Spaces are not trimmed, so "Ctrl + D" fails on the unknown key "Ctrl ". The
  // tokens are views into the caller's text.
  while (true) {
    std::size_t plus = text.find('+', start);
    tokens.push_back(text.substr(start, plus == std::string_view::npos ? plus : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  platform::Hotkey hotkey;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    std::string_view token = tokens[i];
    if (token.empty()) return err("an empty part in `" + std::string(text) + "`");
    const bool last = i + 1 == tokens.size();
    // Modifiers may come in any order but must precede the key. A modifier in last place means no
    // key was given, as in "Ctrl+Shift".
    if (apply_modifier(upper(token), hotkey.modifiers)) {
      if (last) return err("no key in `" + std::string(text) + "`");
      continue;
    }
    auto code = key_code(token);
    if (!code) return err("unknown key `" + std::string(token) + "`");
    // A key is accepted only as the last token, so "A+B" is refused at "A". Once the loop ends
    // without an error, the code has therefore been set exactly once.
    if (!last) return err("more than one key in `" + std::string(text) + "`");
    hotkey.code = *code;
  }
  return hotkey;
}

// The fixed modifier order makes the text canonical: "shift+ctrl+d", once parsed, comes out as
// "Control+Shift+KeyD". parse_accelerator accepts each of these modifier words, so its own results
// can be read back.
std::string accelerator_text(const platform::Hotkey& hotkey) {
  std::string out;
  if (hotkey.modifiers.ctrl) out += "Control+";
  if (hotkey.modifiers.alt) out += "Alt+";
  if (hotkey.modifiers.shift) out += "Shift+";
  if (hotkey.modifiers.super) out += "Super+";
  return out + hotkey.code;
}

int function_key_number(std::string_view code) {
  // Expects a code as the parser stores it, with a capital 'F'. The length limit leaves one or two
  // digits for std::stoi, so it cannot throw: "F12" gives 12, while "KeyF" gives 0.
  if (code.size() < 2 || code.size() > 3 || code[0] != 'F' || !all_digits(code.substr(1))) return 0;
  return std::stoi(std::string(code.substr(1)));
}

}  // namespace talvio::desktop
