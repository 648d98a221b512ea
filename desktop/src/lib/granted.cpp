/*
 * Carries out the operations the page asks for by name, matching the name against a fixed list and
 * passing the call to the platform facility behind it. Each branch first checks that its facility
 * is there, because start at login, for one, is registered only when its entry path can be found.
 * Success is answered with JSON text, failure with a plain text. A name without a branch falls
 * through to the refusal at the end, so a new operation stays closed to the page until it is added
 * here.
 */
#include "lib/granted.hpp"

#include <nlohmann/json.hpp>

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "platform/window.hpp"

namespace talvio::desktop {
namespace {

// These operations yield no value, so success becomes the JSON literal null.
Answer status_answer(const Status<std::string>& result) {
  if (!result.ok()) return Answer::plain(result.error());
  return Answer::ok("null");
}

Answer missing(std::string_view what) { return Answer::plain(std::string(what) + " is not available"); }

}  // namespace

Answer run_granted_operation(AppHandle& app, std::string_view operation, std::string_view args_json) {
  const auto& facilities = app.platform();
  if (operation == "window.minimize" || operation == "window.startDragging" ||
      operation == "window.toggleMaximize") {
    if (!facilities.window) return missing("the window");
    if (operation == "window.minimize") return status_answer(facilities.window->minimize());
    if (operation == "window.startDragging") return status_answer(facilities.window->start_dragging());
    // Reached only for window.toggleMaximize; another name added to the outer condition needs its
    // own line above, or it would toggle the window too.
    return status_answer(facilities.window->toggle_maximize());
  }
  if (operation == "clipboard.writeText") {
    if (!facilities.clipboard) return missing("the clipboard");
    // With exceptions turned off, malformed text gives a discarded value, which the next check
    // turns into an answer.
    auto args = nlohmann::json::parse(args_json, nullptr, false);
    if (args.is_discarded() || !args.is_object()) {
      return Answer::plain("invalid args for operation clipboard.writeText: not a JSON object");
    }
    auto text = args.find("text");
    if (text == args.end() || !text->is_string()) {
      return Answer::plain("invalid args `text` for operation clipboard.writeText: expected a string");
    }
    return status_answer(facilities.clipboard->write_text(text->get<std::string>()));
  }
  if (operation == "autostart.isEnabled" || operation == "autostart.enable" || operation == "autostart.disable") {
    if (!facilities.autostart) return missing("start at login");
    if (operation == "autostart.isEnabled") {
      auto enabled = facilities.autostart->is_enabled();
      if (!enabled.ok()) return Answer::plain(enabled.error());
      return Answer::ok(*enabled ? "true" : "false");
    }
    if (operation == "autostart.enable") return status_answer(facilities.autostart->enable());
    // What is left here is autostart.disable, by the same elimination as for the window.
    return status_answer(facilities.autostart->disable());
  }
  if (operation == "process.relaunch") {
    if (!facilities.process) return missing("the process control");
    return status_answer(facilities.process->relaunch());
  }
  return Answer::plain(std::string(operation) + " not allowed: the page is not granted this operation");
}

}  // namespace talvio::desktop
