#include "commands/shell.hpp"

namespace talvio::desktop::commands {

Answer app_info(AppHandle&, const Args&) { return not_available("app_info"); }

Answer window_hide(AppHandle&, const Args&) { return not_available("window_hide"); }

Answer login_items_open(AppHandle&, const Args&) { return not_available("login_items_open"); }

Answer ui_language_applied(AppHandle&, const Args&) { return not_available("ui_language_applied"); }

}  // namespace talvio::desktop::commands
