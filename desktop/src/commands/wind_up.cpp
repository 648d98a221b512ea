#include "commands/wind_up.hpp"

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>

#include "commands/command.hpp"
#include "commands/dictation.hpp"
#include "dictation/dictation.hpp"
#include "lib/diagnostics.hpp"
#include "lib/updates.hpp"
#include "reader.hpp"
#include "runtime/runtime.hpp"
#include "services/services.hpp"
#include "store/unsent_store.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

// How long a wind-up waits for a keep that a send or a stop began before it.
constexpr std::chrono::seconds kKeepWait{30};

// Two wind-ups never overlap: the second one (the program's end while a
// page's is still writing) waits, and so never ends the process under a
// write in progress.
std::mutex winding;

// Wind-ups begun and not yet finished, counted from the moment a page ends
// (before its wind-up reaches a thread), so that a list of the kept
// recordings asked for right after waits for them.
std::mutex running_mutex;
std::condition_variable running_done;
int running = 0;

void begin_running() {
  std::lock_guard lock(running_mutex);
  ++running;
}

void end_running() {
  {
    std::lock_guard lock(running_mutex);
    --running;
  }
  running_done.notify_all();
}

void stop_reading(const Services& services) {
  if (!services.speech) return;
  try {
    services.speech->stop_reading();
  } catch (const std::exception& e) {
    log_could_not("stop the reading", e.what());
  }
}

void close_update_handles(const AppHandle& app, std::uint64_t ended_page) {
  if (auto updates = app.update_service()) updates->close_pages_through(ended_page);
}

}  // namespace

WindUpReport wind_up(AppHandle& app, std::uint64_t ended_page) {
  std::lock_guard lock(winding);
  WindUpReport report;
  auto services = app.services();
  close_update_handles(app, ended_page);
  if (!services) return report;
  stop_reading(*services);
  report.recording_stopped = stop_recording_for_wind_up(app);
  if (!services->dictation) return report;
  Dictation& dictation = *services->dictation;
  // A send that failed, or a stop whose page had ended, may be writing its
  // recording right now; should that write fail, the recording is held
  // again and is kept below with the rest.
  if (!dictation.wait_for_keeps(kKeepWait)) log_line("a recording was still being kept when the wind-up went on");
  const std::uint64_t now = unix_time_now();
  for (auto& claimed : dictation.claim_all()) {
    auto kept = dictation.unsent()->keep(*claimed.recording.wav, claimed.recording.seconds, now);
    if (kept.ok()) {
      ++report.kept;
      continue;
    }
    ++report.failed;
    log_could_not("keep recording " + std::to_string(claimed.id), kept.error().message());
    dictation.restore_pending(claimed.id, std::move(claimed.recording));
  }
  if (report.kept > 0) {
    log_line("kept " + std::to_string(report.kept) + (report.kept == 1 ? " recording" : " recordings") +
             " under History as not sent");
    announce_unsent_changed(app);
  }
  return report;
}

void page_ended(AppHandle& app, std::function<void()> done) {
  // First, on the calling thread: every command of the ended page that is
  // still on its way now sees that its page has ended.
  const std::uint64_t ended = app.replace_page() - 1;
  begin_running();
  asio::post(app.runtime().blocking_pool(), [&app, ended, done = std::move(done)] {
    try {
      wind_up(app, ended);
    } catch (...) {
      log_could_not("wind up after the page ended", describe_exception(std::current_exception()));
    }
    end_running();
    done();
  });
}

WindUpReport program_ending(AppHandle& app) {
  static std::atomic<bool> ended{false};
  if (ended.exchange(true)) return {};
  const std::uint64_t page = app.replace_page() - 1;
  try {
    return wind_up(app, page);
  } catch (...) {
    log_could_not("wind up at the end of the program", describe_exception(std::current_exception()));
    return {};
  }
}

bool wait_for_wind_up(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mutex);
  return running_done.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace talvio::desktop::commands
