#include "commands/page_end.hpp"

#include <exception>

#include "commands/command.hpp"
#include "commands/dictation.hpp"
#include "lib/diagnostics.hpp"
#include "reader.hpp"
#include "runtime/runtime.hpp"
#include "services/services.hpp"

// g++ 12 inlines the coroutine frame's sized operator delete next to the
// default operator new and then warns about its own pairing; the frame is
// allocated and freed by Asio's matching pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace talvio::desktop::commands {

namespace {

awaitable<void> stop_reading(AppHandle& app) {
  auto services = app.services();
  if (!services || !services->speech) co_return;
  std::shared_ptr<SpeechControl> control = services->speech;
  auto job = [control] { control->stop_reading(); };
  auto stopped = co_await app.runtime().run_blocking(std::move(job));
  if (!stopped.ok()) log_could_not("stop the reading of the page that ended", stopped.error());
}

}  // namespace

void page_ended(AppHandle& app, std::function<void()> done) {
  // First, on the calling thread: every command of the dead page that is
  // still on its way now sees that its page has ended.
  app.replace_page();
  app.runtime().spawn([&app, done = std::move(done)]() -> awaitable<void> {
    try {
      co_await stop_reading(app);
      co_await keep_recording_of_ended_page(app);
    } catch (...) {
      log_could_not("wind up after the page ended", describe_exception(std::current_exception()));
    }
    done();
  });
}

}  // namespace talvio::desktop::commands
