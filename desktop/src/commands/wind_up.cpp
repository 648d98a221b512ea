#include "commands/wind_up.hpp"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>

#include "commands/command.hpp"
#include "commands/dictation.hpp"
#include "commands/page_texts.hpp"
#include "commands/speech.hpp"
#include "dictation/dictation.hpp"
#include "lib/diagnostics.hpp"
#include "lib/updates.hpp"
#include "runtime/runtime.hpp"
#include "services/services.hpp"
#include "store/unsent_store.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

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

void close_update_handles(const AppHandle& app, std::uint64_t through) {
  if (auto updates = app.update_service()) updates->close_pages_through(through);
}

// Keeps one claimed recording; any failure (the disk, the credential
// store, memory) holds it again in memory and says which one.
bool keep_one(Dictation& dictation, Dictation::Claimed& claimed, std::uint64_t now) {
  std::string why;
  try {
    auto kept = dictation.unsent()->keep(*claimed.recording.wav, claimed.recording.seconds, now);
    if (kept.ok()) return true;
    why = kept.error().message();
  } catch (...) {
    why = describe_exception(std::current_exception());
  }
  try {
    log_could_not("keep recording " + std::to_string(claimed.id), why);
  } catch (const std::bad_alloc&) {
    // Nothing more can be said; the recording is held again below.
  }
  dictation.hold_again(std::move(claimed), now);
  return false;
}

}  // namespace

WindUpReport wind_up(AppHandle& app, EndScope scope) {
  std::lock_guard lock(winding);
  WindUpReport report;
  auto services = app.services();
  close_update_handles(app, scope.page.value_or(app.page()));
  if (!services) return report;
  try {
    stop_reading_of(app, scope.page);
  } catch (const std::exception& e) {
    log_could_not("stop the reading", e.what());
  }
  // A page's end stops only the recording it took out of its slot as the
  // page ended (the one running now may be the next page's); the
  // program's end stops whatever runs, and what page ends took and have
  // not stopped yet (their wind-ups may still wait for a thread).
  report.recording_stopped = stop_recording_for_wind_up(app, scope.page);
  if (scope.page && scope.last_texts) {
    // The transcripts the page confirms with that write are settled by it.
    const auto until = std::min(scope.deadline, EndClock::now() + kLastTextsWait);
    if (!wait_for_last_texts(*scope.page, until)) log_line("the page that was left did not write its texts in time");
  }
  if (scope.page) close_texts(*scope.page);
  if (!services->dictation) return report;
  Dictation& dictation = *services->dictation;
  // Sealing needs the data key, usually at hand since start-up or the
  // recording's start. A credential store that does not answer is asked
  // once, within the deadline. At the program's end, after one failure
  // every seal fails at once; a page's end leaves what it holds in memory
  // for a later end instead.
  if (!scope.page) services->data_keys_fail_fast();
  bool sealable = true;
  if (auto key = services->unsent_key.get_within(true, scope.deadline); !key.ok()) {
    log_could_not("fetch the data key of the kept recordings", key.error().message());
    sealable = false;
  }
  const std::uint64_t now = unix_time_now();
  // Claimed even without a key: the page's sends stop, and what it held is
  // held again owned by no page, listed for the next page and tried again
  // at the next end, instead of waiting on the store once per recording.
  auto claimed = dictation.claim(scope.page, scope.deadline);
  report.failed.reserve(claimed.size());
  for (auto& one : claimed) {
    const std::uint64_t id = one.id;
    if (!sealable && scope.page) {
      dictation.hold_again(std::move(one), now);
      report.failed.push_back(id);
    } else if (keep_one(dictation, one, now)) {
      ++report.kept;
    } else {
      report.failed.push_back(id);
    }
  }
  if (report.kept > 0) {
    log_line("kept " + std::to_string(report.kept) + (report.kept == 1 ? " recording" : " recordings") +
             " under History as not sent");
  }
  if ((report.kept > 0 || !report.failed.empty()) && scope.announce) announce_unsent_changed(app);
  return report;
}

void page_ended(AppHandle& app, std::uint64_t page, bool navigated, std::function<void()> done) {
  // At once, on the calling thread, before the next page can start its own.
  EndScope scope;
  scope.page = page;
  scope.deadline = EndClock::now() + kEndDeadline;
  scope.last_texts = navigated;
  scope.announce = true;
  take_recording_of_page(app, page);
  if (navigated) expect_last_texts(page);
  begin_running();
  asio::post(app.runtime().blocking_pool(), [&app, scope = std::move(scope), done = std::move(done)]() mutable {
    try {
      wind_up(app, std::move(scope));
    } catch (...) {
      log_could_not("wind up after the page ended", describe_exception(std::current_exception()));
    }
    end_running();
    done();
  });
}

WindUpReport program_ending(AppHandle& app, EndDeadline deadline) {
  // A later caller (exit() on another thread while the first end writes)
  // waits here until the first one's wind-up is done.
  static std::once_flag once;
  static WindUpReport report;
  std::call_once(once, [&app, deadline] {
    EndScope scope;
    scope.deadline = deadline;
    try {
      report = wind_up(app, std::move(scope));
    } catch (...) {
      log_could_not("wind up at the end of the program", describe_exception(std::current_exception()));
    }
    for (std::uint64_t id : report.failed) log_line("recording " + std::to_string(id) + " is lost");
  });
  return report;
}

bool wait_for_wind_up(std::chrono::milliseconds limit) {
  std::unique_lock lock(running_mutex);
  return running_done.wait_for(lock, limit, [] { return running == 0; });
}

}  // namespace talvio::desktop::commands
