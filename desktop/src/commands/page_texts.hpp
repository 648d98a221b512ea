// The page's own writes of its texts (the draft), as the ends of the page
// and of the program wait for them. A program that ends while its page
// lives asks the page to write them now ("draft://write" with a request
// number) and waits for the write that answers it; a page that navigates
// away writes them once more as it unloads, and its end waits for that
// last write before the next page reads the draft. Until its end is over, the
// ended page's last write is still taken.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app/app.hpp"

namespace talvio::desktop::commands {

inline constexpr const char* kDraftWriteEvent = "draft://write";

using EndClock = std::chrono::steady_clock;

// Asks the page to write its texts at once; the request's number.
std::uint64_t request_texts_write(const AppHandle& app);
// Whether a write that answers `request` has been made.
bool texts_written_for(std::uint64_t request);
// Runs (on any thread) after each write of the page's texts; one at a time.
void on_texts_written(std::function<void()> callback);

// An ended page's writes are still taken until its end is over
// (close_texts): the page ends as its navigation starts, while its last
// write, made as the unload began, may still be on its way in.
// `wait_for_last_texts` waits for that write at most until `deadline`
// (true once it came, whether it reached a disk or was held in memory);
// `last_texts_written` tells whether it reached a disk.
bool wait_for_last_texts(std::uint64_t page, EndClock::time_point deadline);
bool last_texts_written(std::uint64_t page);
void close_texts(std::uint64_t page);
// Whether a write of the texts of `page` is taken: the page shown, or an
// ended one whose end is not over.
bool texts_taken_from(const AppHandle& app, std::uint64_t page);

// A write of the texts is in the back-end's hands from the moment it is
// taken until it has landed or failed: from then on it needs the credential
// store and the disk, not the page, and an end waits for it rather than
// reading (or leaving) the draft behind its back. The write's job holds it
// and says how it ended (which ends it in the same step, so no end sees it
// landed and still in hand); dropped unsaid, the write ends unlanded (the
// page wrote newer texts, or its end closed its writes).
class TextsWrite {
 public:
  TextsWrite(std::uint64_t page, bool last);
  ~TextsWrite();
  TextsWrite(const TextsWrite&) = delete;
  TextsWrite& operator=(const TextsWrite&) = delete;
  // As texts_written and texts_not_written, for this write's page.
  void written(std::uint64_t flush, std::uint64_t arrival);
  void not_written(std::uint64_t flush, std::uint64_t arrival);
  // Texts no write can ever store (too large for a draft): the request is
  // answered, nothing is held, and the change it carried stays unwritten.
  void refused(std::uint64_t flush, std::uint64_t arrival);

 private:
  std::uint64_t page_;
  bool last_;
  bool ended_ = false;  // under the writes' lock
};
// Whether the last write of `page` is in hand; then waits for it to land,
// at most until `deadline`: whether it landed.
bool last_texts_in_hand(std::uint64_t page);
bool wait_for_last_texts_in_hand(std::uint64_t page, EndClock::time_point deadline);
// Whether a write of the texts is in hand, or one landed less than `gap`
// ago (a write the page holds behind one in flight goes as that one lands).
bool texts_writes_coming(EndClock::duration gap);
// Whether a write of the texts is in hand (the process's end would cut it).
bool texts_write_in_hand();

// Whether a last write of the page `page` that came in after the write
// that came in at `arrival` is on disk already (its end still waits).
bool written_over_by_last(std::uint64_t page, std::uint64_t arrival);

// A write of the texts went to disk: `flush` the request it answers (0:
// none), `last` whether it was the page's last, `arrival` when it came in.
void texts_written(std::uint64_t page, std::uint64_t flush, bool last, std::uint64_t arrival);
// A write of the texts reached no disk (both folders or the credential
// store refused it, or the page had not read the draft yet): the request
// it answers is answered all the same (its end need not wait on); the
// texts themselves are held in memory (Services::held_texts).
void texts_not_written(std::uint64_t page, std::uint64_t flush, bool last, std::uint64_t arrival);

// Whether a last write of the page `page` came in and reached no disk
// (until its end is over).
bool last_texts_failed(std::uint64_t page);
// Waits, at most until `deadline`, until no write of the texts is in hand;
// false when one still is.
bool wait_for_texts_writes(EndClock::time_point deadline);

}  // namespace talvio::desktop::commands
