/*
 * Remembers for each page the arrival of its newest change until a landed write that came in later
 * clears it, so callers can ask whether texts are still unwritten.
 */
#include "commands/texts_changes.hpp"

#include <map>
#include <mutex>

namespace talvio::desktop::commands {

namespace {

std::mutex mutex;
// By page: when its latest change not yet carried by a landed write came in.
std::map<std::uint64_t, std::uint64_t> changed;

}  // namespace

Answer draft_changed(AppHandle&, const Args& args) {
  texts_changed(args.page(), args.arrival());
  return answer_null();
}

void texts_changed(std::uint64_t page, std::uint64_t arrival) {
  std::lock_guard lock(mutex);
  // A change from 5 told after one from 7 leaves 7 standing.
  auto& at = changed[page];
  if (arrival > at) at = arrival;
}

void texts_carried(std::uint64_t page, std::uint64_t arrival) {
  std::lock_guard lock(mutex);
  auto found = changed.find(page);
  // The write must be strictly later: one that came in at 7 clears a change from 5 but keeps one
  // from 7 or 9.
  if (found != changed.end() && found->second < arrival) changed.erase(found);
}

bool texts_unwritten(std::uint64_t page) {
  std::lock_guard lock(mutex);
  return changed.count(page) > 0;
}

bool texts_unwritten_anywhere() {
  std::lock_guard lock(mutex);
  return !changed.empty();
}

void forget_texts_changes(std::uint64_t page) {
  std::lock_guard lock(mutex);
  changed.erase(page);
}

}  // namespace talvio::desktop::commands
