// The table of the 41 commands the page can call: the name, and either the
// inline handler (answered on the main thread before dispatch returns) or
// the task handler (run on the async runtime).
#pragma once

#include <span>
#include <string_view>

#include "commands/command.hpp"

namespace talvio::desktop::commands {

using InlineHandler = Answer (*)(AppHandle&, const Args&);
using TaskHandler = awaitable<Answer> (*)(AppHandle&, Args);

struct CommandSpec {
  std::string_view name;
  InlineHandler run_inline = nullptr;  // exactly one of the two is set
  TaskHandler run_task = nullptr;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace talvio::desktop::commands
