#include "commands/shell.hpp"

#include "app/app_info.hpp"
#include "app/main_window.hpp"
#include "app/tray.hpp"
#include "commands/open_address.hpp"
#include "services/services.hpp"
#include "state/app_state.hpp"

namespace talvio::desktop::commands {

namespace {

// The system-settings page of the login items on the one platform that has
// one; this platform never offers it (AppInfo "loginItems" is false).
constexpr const char* kLoginItemsAddress =
    "x-apple.systempreferences:com.apple.LoginItems-Settings.extension";

}  // namespace

Result<UiLanguage, std::string> read_ui_language(const Json& value) {
  if (!value.is_string()) {
    std::string found = value.is_null()      ? "null"
                        : value.is_boolean() ? "boolean `" + value.dump() + "`"
                        : value.is_number()  ? "number `" + value.dump() + "`"
                        : value.is_array()   ? "sequence"
                                             : "map";
    return err("invalid type: " + found + ", expected a language");
  }
  const auto& text = value.get_ref<const std::string&>();
  if (text == "de") return UiLanguage::De;
  if (text == "en") return UiLanguage::En;
  if (text == "es") return UiLanguage::Es;
  return err("unknown variant `" + text + "`, expected one of `de`, `en`, `es`");
}

Answer app_info(AppHandle& app, const Args&) {
  auto state = need_app_state(app);
  if (!state.ok()) return state.error();
  return Answer::ok(build_app_info(**state));
}

Answer window_hide(AppHandle& app, const Args&) {
  hide_main_window(app);
  return answer_null();
}

awaitable<Answer> login_items_open(AppHandle& app, Args) {
  co_return co_await open_address(app, kLoginItemsAddress, "no handler can open addresses on this system");
}

Answer ui_language_applied(AppHandle& app, const Args& args) {
  auto services = need_services(app);
  if (!services.ok()) return services.error();
  auto language = args.required<UiLanguage>("language", read_ui_language);
  if (!language.ok()) return language.error();
  // Stored first: the dictation's speaker labels follow it even when the
  // tray keeps its old words.
  (*services)->set_ui_language(*language);
  auto rebuilt = rebuild_tray_menu(app, *language);
  if (!rebuilt.ok()) return answer_of(CommandError(AppError{rebuilt.error()}));
  return answer_null();
}

}  // namespace talvio::desktop::commands
