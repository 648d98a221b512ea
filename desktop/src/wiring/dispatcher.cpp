#include "wiring/dispatcher.hpp"

#include <exception>
#include <memory>


namespace talvio::desktop {

namespace {

// The page always sends an object; anything else reads as no arguments, so
// each command reports its own missing keys.
Json parse_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (parsed.is_discarded() || !parsed.is_object()) return Json::object();
  return parsed;
}

}  // namespace

std::string unknown_command_text(std::string_view name) {
  return "Command " + std::string(name) + " not found";
}

bool dispatch_command(AppHandle& app, std::string_view name, std::string_view args_json, Reply reply) {
  return dispatch_in(commands::command_table(), app, name, args_json, std::move(reply));
}

bool dispatch_command(AppHandle& app, std::string_view name, std::string_view args_json, Reply reply,
                      std::uint64_t page) {
  return dispatch_in(commands::command_table(), app, name, args_json, std::move(reply), page);
}

bool runs_after_page_end(std::string_view name) { return name == "draft_save"; }

bool dispatch_in(std::span<const commands::CommandSpec> table, AppHandle& app, std::string_view name,
                 std::string_view args_json, Reply reply, std::uint64_t page) {
  const commands::CommandSpec* spec = nullptr;
  // Exact, byte-wise and case-sensitive; string_view equality compares the
  // lengths before the bytes.
  for (const auto& candidate : table) {
    if (candidate.name == name) {
      spec = &candidate;
      break;
    }
  }
  if (spec == nullptr) return false;

  Args args(std::string(spec->name), parse_arguments(args_json), page == 0 ? app.page() : page);

  if (spec->run_inline != nullptr) {
    Answer answer = [&] {
      try {
        return spec->run_inline(app, args);
      } catch (...) {
        return answer_of(CommandError(TaskFailed{describe_exception(std::current_exception())}));
      }
    }();
    reply(std::move(answer));
    return true;
  }

  // A task owns its message; nothing keeps its handle.
  auto handler = spec->run_task;
  app.runtime().spawn(
      [&app, handler, args = std::move(args), reply = std::move(reply)]() mutable -> awaitable<void> {
        Answer answer;
        try {
          answer = co_await handler(app, std::move(args));
        } catch (...) {
          answer = answer_of(CommandError(TaskFailed{describe_exception(std::current_exception())}));
        }
        reply(std::move(answer));
      });
  return true;
}

}  // namespace talvio::desktop
