/*
 * Answers the page's framework calls in two ways. run_granted_operation does window, clipboard,
 * autostart and process requests on the spot and returns their answer, while run_update_operation
 * reads the arguments, gets the update service and leaves the slow work to a coroutine that calls
 * `reply` when it ends. Updater names are unknown to the first function and would be refused
 * there, so a caller has to offer a call to run_update_operation first and go on only when it
 * returns false. The update service is made on first use and handed to the app for later calls.
 */
#include "wiring/granted.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <vector>

#include "app/updates.hpp"
#include "services/services.hpp"

#include "platform/autostart.hpp"
#include "platform/clipboard.hpp"
#include "platform/process.hpp"
#include "platform/window.hpp"

namespace talvio::desktop {
namespace {

// A success has no value of its own, so the body is the JSON text `null`: Answer::ok takes text
// that is already JSON.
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
    // A facility can be absent, so each branch tests its pointer before calling through it and
    // answers with a plain text instead.
    if (!facilities.window) return missing("the window");
    if (operation == "window.minimize") return status_answer(facilities.window->minimize());
    if (operation == "window.startDragging") return status_answer(facilities.window->start_dragging());
    return status_answer(facilities.window->toggle_maximize());
  }
  if (operation == "clipboard.writeText") {
    if (!facilities.clipboard) return missing("the clipboard");
    // The last argument turns exceptions off: malformed text gives a discarded value, which the
    // next test turns into an answer.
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
      // A failed query is answered as an error, never as "false"; `*enabled` may be read only
      // after this test.
      if (!enabled.ok()) return Answer::plain(enabled.error());
      return Answer::ok(*enabled ? "true" : "false");
    }
    if (operation == "autostart.enable") return status_answer(facilities.autostart->enable());
    return status_answer(facilities.autostart->disable());
  }
  if (operation == "process.relaunch") {
    if (!facilities.process) return missing("the process control");
    return status_answer(facilities.process->relaunch());
  }
  // Unknown names end here, and so do the updater's operations and `resources.close`, which this
  // function does not handle.
  return Answer::plain(std::string(operation) + " not allowed: the page is not granted this operation");
}

}  // namespace talvio::desktop

namespace talvio::desktop {
namespace {

// What read_update_args fills in. The zero timeout is only a placeholder, replaced by the
// operation's default before the arguments are looked at.
struct UpdateArgs {
  std::optional<std::uint64_t> rid;
  std::optional<std::uint64_t> bytes_rid;
  Millis timeout{0};
  std::vector<HttpHeader> headers;
};

// The arguments of an updater operation; `needs_rid` names the operation
// when a handle is required.
Result<UpdateArgs, std::string> read_update_args(std::string_view operation, std::string_view args_json,
                                                 bool needs_rid, Millis default_timeout) {
  const std::string name(operation);
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  if (args.is_discarded() || !args.is_object()) {
    return err("invalid args for operation " + name + ": not a JSON object");
  }
  UpdateArgs out;
  out.timeout = default_timeout;
  // Reads an optional handle: a key that is absent or null succeeds and leaves `into` empty. Only
  // non-negative integers count, so 7 is taken, while -1, 7.0 and "7" are refused.
  auto number = [&](const char* key, std::optional<std::uint64_t>& into) -> Status<std::string> {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return {};
    if (!it->is_number_unsigned()) {
      return err("invalid args `" + std::string(key) + "` for operation " + name + ": expected a handle");
    }
    into = it->get<std::uint64_t>();
    return {};
  };
  if (auto s = number("rid", out.rid); !s.ok()) return err(std::move(s).error());
  if (auto s = number("bytesRid", out.bytes_rid); !s.ok()) return err(std::move(s).error());
  // `number` lets a missing handle pass, so the required one is enforced here. The later `*a.rid`
  // and `*args->rid` depend on it.
  if (needs_rid && !out.rid) return err("invalid args `rid` for operation " + name + ": expected a handle");
  if (auto t = args.find("timeout"); t != args.end() && !t->is_null()) {
    // Zero is refused rather than read as "no limit"; leaving the key out or giving null keeps the
    // default.
    if (!t->is_number_unsigned() || t->get<std::uint64_t>() == 0) {
      return err("invalid args `timeout` for operation " + name + ": expected milliseconds");
    }
    out.timeout = Millis(t->get<std::uint64_t>());
  }
  if (auto h = args.find("headers"); h != args.end() && !h->is_null()) {
    if (!h->is_object()) return err("invalid args `headers` for operation " + name + ": expected an object");
    for (auto& [key, value] : h->items()) {
      if (!value.is_string()) return err("invalid args `headers` for operation " + name + ": expected texts");
      out.headers.push_back({key, value.get<std::string>()});
    }
  }
  return out;
}

// In milliseconds: 30 seconds for a check, 30 minutes for a download.
constexpr Millis kDefaultCheckTimeout{30000};
constexpr Millis kDefaultDownloadTimeout{1800000};

// Returns the app's update service, making it at the first call. Neither a start still under way
// nor a failed creation is stored, so a later call tries again.
Result<std::shared_ptr<UpdateService>, std::string> update_service_of(AppHandle& app) {
  if (auto service = app.update_service()) return service;
  auto services = app.services();
  if (!services) return err(std::string("the application is still starting"));
  std::error_code ec;
  // With `ec` given, a failed read does not throw; the service is then made with an empty program
  // path.
  const auto program = std::filesystem::read_symlink("/proc/self/exe", ec);
  auto made = make_update_service(ec ? std::filesystem::path() : program, services->providers.client);
  if (!made.ok()) return err("the updater is not usable: " + made.error());
  app.manage(*made);
  return *made;
}

}  // namespace

bool run_update_operation(AppHandle& app, std::string_view operation, std::string_view args_json, Reply reply,
                          std::uint64_t page) {
  const bool check = operation == "updater.check";
  const bool download = operation == "updater.download";
  const bool install = operation == "updater.install";
  const bool close = operation == "resources.close";
  if (!check && !download && !install && !close) return false;

  // Every operation but the check works on an existing handle, so `rid` is required for them.
  // Install and close also receive the check's timeout but do not use it.
  auto args = read_update_args(operation, args_json, !check,
                               download ? kDefaultDownloadTimeout : kDefaultCheckTimeout);
  if (!args.ok()) {
    reply(Answer::plain(std::move(args).error()));
    return true;
  }
  auto made = update_service_of(app);
  if (!made.ok()) {
    reply(Answer::plain(std::move(made).error()));
    return true;
  }
  std::shared_ptr<UpdateService> service = *made;
  // Nothing of the updater is started for a page that has ended: nobody
  // would close its handles or install what it downloaded.
  if (!close && app.page() != page) {
    reply(Answer::plain(std::string(kEndedPageText)));
    return true;
  }
  // Closing is done before returning, without a coroutine, and is let through for an ended page
  // too, whose handles still have to be released.
  if (close) {
    auto closed = service->close(*args->rid);
    reply(closed.ok() ? Answer::ok("null") : Answer::plain(closed.error()));
    return true;
  }
  Runtime& runtime = app.runtime();
  UpdateArgs a = std::move(args).value();
  if (check) {
    // The captures are copies because the coroutine can go on after this function has returned;
    // the shared pointer keeps the service alive until then.
    runtime.spawn([service, a, reply, page]() -> awaitable<void> {
      auto found = co_await service->check(a.timeout, a.headers, page);
      reply(found.ok() ? Answer::ok(*found) : Answer::plain(found.error()));
    });
  } else if (download) {
    runtime.spawn([service, a, reply]() -> awaitable<void> {
      auto kept = co_await service->download(*a.rid, a.timeout, a.headers);
      // The number's digits are already valid JSON, so 7 is answered as `7`.
      reply(kept.ok() ? Answer::ok(std::to_string(*kept)) : Answer::plain(kept.error()));
    });
  } else {
    // `runtime` is the one capture by reference, so it has to outlive the installation.
    // `bytes_rid` may be empty here; it is passed on as it is.
    runtime.spawn([service, a, reply, &runtime]() -> awaitable<void> {
      auto done = co_await service->install(runtime, *a.rid, a.bytes_rid);
      reply(done.ok() ? Answer::ok("null") : Answer::plain(done.error()));
    });
  }
  return true;
}

}  // namespace talvio::desktop
