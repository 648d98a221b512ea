/*
 * Opens an address through the platform's opener on the blocking pool and folds a missing opener,
 * a lost job and a refused address into the same kind of error.
 */
#include "commands/open_address.hpp"

#include <memory>

#include "platform/opener.hpp"
#include "runtime/runtime.hpp"

namespace talvio::desktop::commands {

awaitable<Answer> open_address(AppHandle& app, std::string address, std::string no_opener) {
  auto opener = app.platform().opener;
  if (!opener) co_return answer_of(CommandError(TaskFailed{std::move(no_opener)}));
  auto job = [opener, address = std::move(address)] { return opener->open_url(address); };
  auto opened = co_await app.runtime().run_blocking(std::move(job));
  if (!opened.ok()) co_return answer_of(CommandError(TaskFailed{opened.error()}));
  // The job ran, but the opener itself reported a failure.
  if (!opened->ok()) co_return answer_of(CommandError(TaskFailed{opened->error()}));
  co_return answer_null();
}

}  // namespace talvio::desktop::commands
