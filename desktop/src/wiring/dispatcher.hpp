// The one entry for every command message of the page. Independent of the
// web view: it takes the name and the arguments as JSON text and answers
// through `reply` exactly once, with JSON text, a CommandError object or a
// plain text.
#pragma once

#include <span>
#include <string_view>

#include "commands/mod.hpp"
#include "common/answer.hpp"
#include "app/app.hpp"

namespace talvio::desktop {

// Returns false for a name that is not one of the 41 commands; the message
// is then left unanswered and the caller answers "Command {} not found"
// (see `unknown_command_text`). Inline commands are answered before this
// returns; task commands are started on the runtime and answered later,
// from a worker thread.
bool dispatch_command(AppHandle& app, std::string_view name, std::string_view args_json, Reply reply);
// The same for a command of the page `page` (the one its call's tag names).
bool dispatch_command(AppHandle& app, std::string_view name, std::string_view args_json, Reply reply,
                      std::uint64_t page);

// Whether a command of a page that has ended still runs: only the last
// write of its texts, which the end of that page waits for.
bool runs_after_page_end(std::string_view name);

// The same over any table of commands (tests use their own).
bool dispatch_in(std::span<const commands::CommandSpec> table, AppHandle& app, std::string_view name,
                 std::string_view args_json, Reply reply, std::uint64_t page = 0);

std::string unknown_command_text(std::string_view name);

}  // namespace talvio::desktop
