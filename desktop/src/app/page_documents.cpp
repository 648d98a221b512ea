/*
 * Numbers the documents the window shows and remembers which tag belongs to which number. A page
 * ends by being put in `ending_` and `current_` moving on; `end_over` later takes it out again.
 * One mutex guards all of this state, so a reader sees either both changes or neither.
 */
#include "app/page_documents.hpp"

namespace talvio::desktop {

void PageDocuments::mark_ending_locked(std::uint64_t page) {
  // Without room for the mark its writes are refused once its number moves
  // on: a last write lost, not the program.
  try {
    ending_.insert(page);
  } catch (...) {
  }
}

std::uint64_t PageDocuments::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

bool PageDocuments::has_document() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

std::uint64_t PageDocuments::navigation_started() {
  std::lock_guard lock(mutex_);
  if (!connected_) return 0;
  connected_ = false;
  mark_ending_locked(current_);
  // Returns the old number: with `current_` at 1 the answer is 1 and the next document gets 2.
  return current_++;
}

std::uint64_t PageDocuments::replace() {
  std::lock_guard lock(mutex_);
  connected_ = false;
  mark_ending_locked(current_);
  return current_++;
}

PageDocuments::Started PageDocuments::document_started(const std::string& tag) {
  std::lock_guard lock(mutex_);
  // Answered before anything changes, so a repeated announcement cannot end the page now shown,
  // even when the tag's own page is long over.
  if (auto known = tags_.find(tag); known != tags_.end()) return {known->second, 0};
  Started started;
  if (connected_) {
    mark_ending_locked(current_);
    started.ended = current_++;
  }
  connected_ = true;
  tags_.emplace(tag, current_);
  started.page = current_;
  return started;
}

std::uint64_t PageDocuments::page_of_call(std::string_view call_id) const {
  // Cuts at the last dash, so a tag may hold dashes itself: "a-b-7" belongs to "a-b".
  const auto dash = call_id.rfind('-');
  const std::string_view tag = dash == std::string_view::npos ? call_id : call_id.substr(0, dash);
  std::lock_guard lock(mutex_);
  auto found = tags_.find(std::string(tag));
  return found == tags_.end() ? 0 : found->second;
}

bool PageDocuments::still_taken(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return page == current_ || ending_.count(page) > 0;
}

void PageDocuments::end_over(std::uint64_t page) {
  std::lock_guard lock(mutex_);
  ending_.erase(page);
}

}  // namespace talvio::desktop
