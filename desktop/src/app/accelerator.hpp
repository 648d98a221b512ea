// Accelerator texts ("CommandOrControl+D", "Control+Shift+KeyD") parsed into
// modifiers and one key code, and the reverse. Modifier words are matched
// without regard to case; the key is a W3C UI Events "code" name or one of
// our short forms ("D", "5", "Up", "Esc", "=").
#pragma once

#include <string>
#include <string_view>

#include "platform/global_shortcut.hpp"
#include "util/result.hpp"

namespace talvio::desktop {

// The error is the parser's own message.
Result<platform::Hotkey, std::string> parse_accelerator(std::string_view text);

// The canonical accelerator text of a parsed shortcut ("Control+Shift+KeyD").
std::string accelerator_text(const platform::Hotkey& hotkey);

// The number n of a key "Fn" (F1..F35), or 0 for any other key.
int function_key_number(std::string_view code);

}  // namespace talvio::desktop
