#include "wiring/dispatcher.hpp"

#include <exception>
#include <memory>

#include "json/reader.hpp"

namespace talvio::desktop {

namespace {

// The page always sends an object. Text that is not JSON, or JSON that is no
// object, gives no arguments at all: the reason is kept, and each command
// names it for the first key it reads (a command that reads none ignores it).
Result<Json, std::string> parse_arguments(std::string_view text) {
  if (text.empty()) return Json::object();
  auto parsed = json::parse_value(text, json::DuplicateKeys::keep_last);
  if (!parsed) return err("the arguments are not valid JSON: " + parsed.error().message());
  if (!parsed->is_object()) return err(std::string("the arguments are not a JSON object"));
  return std::move(parsed).value();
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

  const std::uint64_t from = page == 0 ? app.page() : page;
  const std::uint64_t arrival = app.next_arrival();
  auto parsed = parse_arguments(args_json);
  Args args = parsed ? Args(std::string(spec->name), std::move(parsed).value(), from, arrival)
                     : Args::unreadable(std::string(spec->name), parsed.error(), from, arrival);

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
