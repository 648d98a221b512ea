#include "commands/wind_up.hpp"

#include <algorithm>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <new>
#include <string>
#include <thread>

#include "commands/command.hpp"
#include "commands/dictation.hpp"
#include "commands/held_retry.hpp"
#include "commands/speech.hpp"
#include "dictation/dictation.hpp"
#include "common/diagnostics.hpp"
#include "app/updates.hpp"
#include "runtime/runtime.hpp"
#include "services/services.hpp"
#include "store/unsent_store.hpp"
#include "util/clock.hpp"

namespace talvio::desktop::commands {

namespace {

void close_update_handles(const AppHandle& app, std::uint64_t through) {
  if (auto updates = app.update_service()) updates->close_pages_through(through);
}

// Says what could not be done without letting the saying fail the end:
// with memory exhausted even a log line may not be made.
void log_failed_step(const std::string& step, std::exception_ptr failure) noexcept {
  try {
    log_could_not(step, describe_exception(failure));
  } catch (...) {
  }
}

// Runs one step of the wind-up under its own catch, so a failure of one
// (a failed allocation above all) never takes the later ones with it.
template <class Step>
bool run_step(WindUpReport& report, const char* what, Step&& step) noexcept {
  try {
    step();
    return true;
  } catch (...) {
    report.step_failed = true;
    log_failed_step(what, std::current_exception());
    return false;
  }
}

// Keeps one claimed recording; any failure (the disk, the credential
// store, memory) holds it again in memory and says which one.
bool keep_one(Dictation& dictation, const Dictation::Claimed& claimed, std::uint64_t now) noexcept {
  try {
    auto kept = dictation.unsent()->keep(*claimed.recording.wav, claimed.recording.seconds, now);
    if (kept.ok()) {
      dictation.kept_claimed(claimed.id);
      return true;
    }
    dictation.hold_again(claimed.id);
    log_could_not("keep recording " + std::to_string(claimed.id), kept.error().message());
  } catch (...) {
    dictation.hold_again(claimed.id);
    log_failed_step("keep recording " + std::to_string(claimed.id), std::current_exception());
  }
  return false;
}

// The page's last write, within the end's deadline (the transcripts the
// page confirms with it are settled by it).
void wait_for_last_texts(TextsKeeper& texts, std::uint64_t page, EndDeadline deadline) {
  const auto until = std::min(deadline, EndClock::now() + kLastTextsWait);
  if (texts.wait_for_last(page, until)) {
    // A last write refused for good (too large) holds nothing.
    if (!texts.last_written(page) && !texts.unwritten(page)) {
      log_line("the page that was left could not write its texts; they are held in memory for the next page");
    }
    return;
  }
  if (!texts.last_in_hand(page)) {
    log_line(texts.last_failed(page) ? "the last write of the page that was left could not be written"
                                     : "the page that was left did not write its texts in time");
    return;
  }
  // It came in and waits on the credential store or the disk: the texts
  // are in hand, and the recordings it confirms must not be kept beside
  // them.
  log_line("the last write of the page that was left is still being written; waiting for it");
  if (texts.wait_for_last_in_hand(page, deadline)) return;
  log_line(texts.last_failed(page) ? "the last write of the page that was left could not be written"
                                   : "the last write of the page that was left did not land in time");
}

}  // namespace

WindUpReport wind_up(AppHandle& app, EndScope scope) {
  WindUpReport report;
  auto services = app.services();
  if (!services) {
    run_step(report, "close the update handles",
             [&] { close_update_handles(app, scope.page.value_or(app.page())); });
    return report;
  }
  std::lock_guard lock(services->wind_ups.winding());
  run_step(report, "close the update handles",
           [&] { close_update_handles(app, scope.page.value_or(app.page())); });
  // Made by the first command of the texts as a rule; made here, its
  // failure (no memory) must not take the later steps with it.
  TextsKeeper* texts = nullptr;
  run_step(report, "reach the texts of the page", [&] { texts = &services->texts(app); });
  run_step(report, "stop the reading", [&] { stop_reading_of(app, scope.page); });
  // A page's end stops only the recording it took out of its slot as the
  // page ended (the one running now may be the next page's); the
  // program's end stops whatever runs, and what page ends took and have
  // not stopped yet (their wind-ups may still wait for a thread).
  run_step(report, "stop the recording in progress",
           [&] { report.recording_stopped = stop_recording_for_wind_up(app, scope.page); });
  if (texts && scope.page && scope.last_texts) {
    run_step(report, "wait for the last texts of the page",
             [&] { wait_for_last_texts(*texts, *scope.page, scope.deadline); });
  }
  if (scope.page) {
    if (texts) {
      try {
        texts->name_typed_last(*scope.page);
      } catch (...) {
      }
      texts->close(*scope.page);
    }
    app.documents().end_over(*scope.page);
  }
  if (!services->dictation) return report;
  Dictation& dictation = *services->dictation;
  // From here on nothing of the program's end waits on the credential store
  // past the end's deadline: neither this wind-up nor a keep or a write of
  // the texts that waits for a data key another ask holds.
  if (!scope.page) services->data_keys_fail_fast(scope.deadline);
  const std::uint64_t now = unix_time_now();
  // Claimed even without a key: the page's sends stop, and what it held is
  // held again owned by no page, listed for the next page and tried again
  // at the next end, instead of waiting on the store once per recording.
  // Claimed recordings stay in the registry until each is settled, so a
  // failure from here on holds them again instead of losing them.
  std::vector<Dictation::Claimed> claimed;
  if (!run_step(report, "claim the recordings held", [&] {
        claimed = dictation.claim(scope.page, scope.deadline, now);
        report.failed.reserve(claimed.size());
      })) {
    dictation.hold_all_claimed(scope.page);
    return report;
  }
  // Sealing needs the data key, usually at hand since the recording's start,
  // the file's opening or the first write of the texts; an end with nothing
  // to seal does not ask for it (a frozen keyring would hold it for
  // nothing). A credential store that does not answer is asked once,
  // within the deadline. At the program's end, after one failure every seal
  // fails at once; a page's end leaves what it holds in memory for a later
  // end instead.
  bool sealable = false;
  if (!claimed.empty()) {
    run_step(report, "fetch the data key of the kept recordings", [&] {
      auto key = services->unsent_key.get_within(true, scope.deadline);
      sealable = key.ok();
      if (!sealable) log_could_not("fetch the data key of the kept recordings", key.error().message());
    });
  }
  for (const auto& one : claimed) {
    if ((!sealable && scope.page) || !keep_one(dictation, one, now)) {
      dictation.hold_again(one.id);
      report.failed.push_back(one.id);  // room made above
    } else {
      ++report.kept;
    }
  }
  // Written nowhere: tried again once there is room (the program's end
  // names what is still held instead).
  if (!report.failed.empty() && scope.page) retry_held_later(app);
  run_step(report, "report what was kept", [&] {
    if (report.kept > 0) {
      log_line("kept " + std::to_string(report.kept) + (report.kept == 1 ? " recording" : " recordings") +
               " under History as not sent");
    }
    if ((report.kept > 0 || !report.failed.empty()) && scope.announce) announce_unsent_changed(app);
  });
  return report;
}

void page_ended(AppHandle& app, std::uint64_t page, bool navigated, std::function<void()> done) {
  // At once, on the calling thread, before the next page can start its own.
  EndScope scope;
  scope.page = page;
  scope.deadline = EndClock::now() + kEndDeadline;
  scope.last_texts = navigated;
  scope.announce = true;
  const bool took = take_recording_of_page(app, page);
  auto services = app.services();
  if (services) services->wind_ups.begin();
  if (took) {
    // The microphone closes now, not once the wind-up has a thread and has
    // waited for the page's last texts: the next page may record already.
    // On a thread of its own: the blocking pool may be taken by jobs that
    // wait on a frozen keyring. The wind-up's own stop waits for this one
    // to hold the recording.
    try {
      std::thread([&app, page] {
        try {
          stop_recording_for_wind_up(app, page);
        } catch (...) {
          log_failed_step("stop the recording of the page that ended", std::current_exception());
        }
      }).detach();
    } catch (...) {
      // No thread to be had: the wind-up stops it when its turn comes.
      log_failed_step("stop the recording of the page that ended at once", std::current_exception());
    }
  }
  auto run = std::make_shared<std::function<void()>>(
      [&app, services, scope = std::move(scope), done = std::move(done)]() mutable {
        try {
          wind_up(app, std::move(scope));
        } catch (...) {
          log_could_not("wind up after the page ended", describe_exception(std::current_exception()));
        }
        if (services) services->wind_ups.end();
        services.reset();
        done();
      });
  // Its own thread: the wind-up may wait up to its deadline for a last
  // write that waits on a frozen credential store, and wind-ups run one at
  // a time anyway; the blocking pool stays free for the other commands.
  try {
    std::thread([run] { (*run)(); }).detach();
  } catch (...) {
    asio::post(app.runtime().blocking_pool(), [run] { (*run)(); });
  }
}

WindUpReport finish_program(AppHandle& app, EndDeadline deadline) {
  WindUpReport report;
  EndScope scope;
  scope.deadline = deadline;
  try {
    report = wind_up(app, std::move(scope));
  } catch (...) {
    report.step_failed = true;
    log_failed_step("wind up at the end of the program", std::current_exception());
  }
  auto services = app.services();
  if (services && services->dictation) {
    Dictation& dictation = *services->dictation;
    try {
      // A keep a send or a stop began and that outlived the deadline: one
      // that waits for a data key gives up at the deadline (the wind-up
      // bounded every wait for the credential store by it), one that has
      // its key is writing, and the process's end must not cut its file
      // short: it gets what a write takes, up to kWriteAllowance.
      if (!dictation.wait_for_keeps(deadline + kWriteAllowance)) {
        log_line("a recording was still being written");
      }
      // Whatever the registry still holds was not kept: written nowhere,
      // or left by a step that failed.
      // Named in the order the end tried them (what was said before what
      // was opened), then whatever no keep was tried for.
      const std::vector<std::uint64_t> held = dictation.held_ids();
      const auto in = [](const std::vector<std::uint64_t>& ids, std::uint64_t id) {
        return std::find(ids.begin(), ids.end(), id) != ids.end();
      };
      for (std::uint64_t id : report.failed) {
        if (in(held, id)) report.lost.push_back(id);
      }
      for (std::uint64_t id : held) {
        if (!in(report.failed, id)) report.lost.push_back(id);
      }
    } catch (...) {
      report.step_failed = true;
      log_failed_step("name the recordings not kept", std::current_exception());
      try {
        report.lost = report.failed;
      } catch (...) {
      }
    }
  }
  // The texts: what the keeper holds or could not write is named by it.
  if (services) {
    try {
      report.texts_lost = services->texts(app).at_program_end(deadline, kWriteAllowance);
    } catch (...) {
      report.texts_lost = true;
      log_failed_step("write the texts held in memory", std::current_exception());
    }
  }
  try {
    for (std::uint64_t id : report.lost) log_line("recording " + std::to_string(id) + " is lost");
  } catch (...) {
  }
  return report;
}

WindUpReport program_ending(AppHandle& app, EndDeadline deadline) {
  // A later caller (exit() on another thread while the first end writes)
  // waits here until the first one's wind-up is done.
  auto services = app.services();
  if (!services) return finish_program(app, deadline);
  return services->wind_ups.program_end([&app, deadline] { return finish_program(app, deadline); });
}

}  // namespace talvio::desktop::commands
