#include "commands/page_texts.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "commands/texts_changes.hpp"
#include "platform/events.hpp"

namespace talvio::desktop::commands {

namespace {

std::mutex mutex;
std::condition_variable changed;
std::uint64_t next_request = 1;
std::uint64_t answered_request = 0;
// The pages that made their last write with when that write came in
// (forgotten once their end is over).
std::map<std::uint64_t, std::uint64_t> arrived;
// The pages whose last write reached the back-end, on disk or not (held in
// memory): their ends need not wait for it any longer.
std::set<std::uint64_t> came;
std::function<void()> callback;
// The writes in hand, by page, and how many of them are last writes; when
// the latest write landed.
std::map<std::uint64_t, unsigned> in_hand;
std::map<std::uint64_t, unsigned> last_in_hand;
std::optional<EndClock::time_point> latest_landing;
// The pages whose last write reached no disk (forgotten with `arrived`).
std::set<std::uint64_t> last_failed;

void wake() {
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex);
    notify = callback;
  }
  changed.notify_all();
  if (notify) notify();
}

void drop_one(std::map<std::uint64_t, unsigned>& counts, std::uint64_t page) {
  auto found = counts.find(page);
  if (found == counts.end()) return;
  if (--found->second == 0) counts.erase(found);
}

// Ends a write in hand once; the lock held.
void end_write_locked(std::uint64_t page, bool last, bool& ended) {
  if (ended) return;
  ended = true;
  drop_one(in_hand, page);
  if (last) drop_one(last_in_hand, page);
}

// `ended`: the write in hand that landed, which ends in the same step (none
// for a landing told without one). `carried`: its texts are on a disk or
// held in memory (not for texts refused for good).
void landed(std::uint64_t page, std::uint64_t flush, bool last, std::uint64_t arrival, bool written,
            bool* ended = nullptr, bool carried = true) {
  if (carried) texts_carried(page, arrival);
  std::function<void()> notify;
  {
    std::lock_guard lock(mutex);
    if (ended) end_write_locked(page, last, *ended);
    if (flush > answered_request) answered_request = flush;
    latest_landing = EndClock::now();
    if (last) came.insert(page);
    // A last write may come before the page's end is known (the page writes
    // it as the unload begins, before the navigation starts).
    // A failed one is not: an earlier write that lands after it is still
    // better than none.
    if (last && written) {
      auto& at = arrived[page];
      at = std::max(at, arrival);
    }
    if (last && !written) last_failed.insert(page);
    notify = callback;
  }
  changed.notify_all();
  if (notify) notify();
}

}  // namespace

std::uint64_t request_texts_write(const AppHandle& app) {
  std::uint64_t request = 0;
  {
    std::lock_guard lock(mutex);
    request = next_request++;
  }
  if (auto events = app.platform().events) {
    events->emit(kDraftWriteEvent, "{\"request\":" + std::to_string(request) + "}");
  }
  return request;
}

bool texts_written_for(std::uint64_t request) {
  std::lock_guard lock(mutex);
  return answered_request >= request;
}

void on_texts_written(std::function<void()> new_callback) {
  std::lock_guard lock(mutex);
  callback = std::move(new_callback);
}

bool wait_for_last_texts(std::uint64_t page, EndClock::time_point deadline) {
  std::unique_lock lock(mutex);
  return changed.wait_until(lock, deadline, [page] { return came.count(page) > 0; });
}

bool last_texts_written(std::uint64_t page) {
  std::lock_guard lock(mutex);
  return arrived.count(page) > 0;
}

TextsWrite::TextsWrite(std::uint64_t page, bool last) : page_(page), last_(last) {
  // All or nothing: a failed allocation leaves no count behind.
  std::lock_guard lock(mutex);
  unsigned& writes = in_hand[page_];
  if (last_) {
    try {
      ++last_in_hand[page_];
    } catch (...) {
      if (writes == 0) in_hand.erase(page_);
      throw;
    }
  }
  ++writes;
}

TextsWrite::~TextsWrite() {
  {
    std::lock_guard lock(mutex);
    if (ended_) return;
    end_write_locked(page_, last_, ended_);
  }
  try {
    wake();
  } catch (...) {
  }
}

void TextsWrite::written(std::uint64_t flush, std::uint64_t arrival) {
  landed(page_, flush, last_, arrival, true, &ended_);
}

void TextsWrite::not_written(std::uint64_t flush, std::uint64_t arrival) {
  landed(page_, flush, last_, arrival, false, &ended_);
}

void TextsWrite::refused(std::uint64_t flush, std::uint64_t arrival) {
  landed(page_, flush, last_, arrival, false, &ended_, false);
}

bool last_texts_in_hand(std::uint64_t page) {
  std::lock_guard lock(mutex);
  return last_in_hand.count(page) > 0;
}

bool wait_for_last_texts_in_hand(std::uint64_t page, EndClock::time_point deadline) {
  std::unique_lock lock(mutex);
  changed.wait_until(lock, deadline, [page] { return arrived.count(page) > 0 || last_in_hand.count(page) == 0; });
  return arrived.count(page) > 0;
}

bool texts_writes_coming(EndClock::duration gap) {
  std::lock_guard lock(mutex);
  return !in_hand.empty() || (latest_landing && EndClock::now() - *latest_landing < gap);
}

bool texts_write_in_hand() {
  std::lock_guard lock(mutex);
  return !in_hand.empty();
}

void close_texts(std::uint64_t page) {
  std::lock_guard lock(mutex);
  arrived.erase(page);
  came.erase(page);
  last_failed.erase(page);
}

bool texts_taken_from(const AppHandle& app, std::uint64_t page) { return app.documents().still_taken(page); }

bool written_over_by_last(std::uint64_t page, std::uint64_t arrival) {
  std::lock_guard lock(mutex);
  const auto found = arrived.find(page);
  return found != arrived.end() && found->second > arrival;
}

void texts_written(std::uint64_t page, std::uint64_t flush, bool last, std::uint64_t arrival) {
  landed(page, flush, last, arrival, true);
}

void texts_not_written(std::uint64_t page, std::uint64_t flush, bool last, std::uint64_t arrival) {
  landed(page, flush, last, arrival, false);
}

bool last_texts_failed(std::uint64_t page) {
  std::lock_guard lock(mutex);
  return last_failed.count(page) > 0;
}

bool wait_for_texts_writes(EndClock::time_point deadline) {
  std::unique_lock lock(mutex);
  return changed.wait_until(lock, deadline, [] { return in_hand.empty(); });
}

}  // namespace talvio::desktop::commands
