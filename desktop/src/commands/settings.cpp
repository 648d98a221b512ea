#include "commands/settings.hpp"

namespace talvio::desktop::commands {

Answer settings_get(AppHandle&, const Args&) { return not_available("settings_get"); }

awaitable<Answer> settings_set(AppHandle&, Args) { co_return not_available("settings_set"); }

awaitable<Answer> consent_set(AppHandle&, Args) { co_return not_available("consent_set"); }

}  // namespace talvio::desktop::commands
