/*
 * Keeps, in memory and under one mutex, draft texts that a disk draft does not hold, and joins
 * them with it for a page. Entries are of two sorts: texts of a failed write, which replace the
 * disk's draft, and unread hand-overs, which are joined after it. The methods keep the entries in
 * mark order, with at most one failed write, always in front, and at most one hand-over a page.
 * Reading changes nothing; written() is what lets entries go once a write succeeded.
 */
#include "store/held_texts.hpp"

#include <algorithm>

#include "text/unicode.hpp"

namespace talvio {

namespace {

// The page's white space for joining (its text helpers' set): the Unicode
// White_Space characters but U+0085, and U+FEFF besides.
bool joins_as_space(char32_t c) {
  if (c == 0x85) return false;
  return c == 0xFEFF || text::is_white_space(c);
}

// The first and the last code point of a UTF-8 text; ill-formed bytes count
// as U+FFFD (no white space).
char32_t decode_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(); an empty text has no code point to give.
  const auto b = static_cast<unsigned char>(s[i]);
  int extra = 0;
  char32_t c = 0;
  if (b < 0x80) return b;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    c = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    c = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    c = b & 0x07;
  } else {
    return 0xFFFD;
  }
  if (i + extra >= s.size()) return 0xFFFD;
  for (int k = 1; k <= extra; ++k) {
    const auto n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) return 0xFFFD;
    // Each continuation byte adds six bits: E2 80 83 starts as 2, becomes 0x80, then 0x2003, an em
    // space.
    c = (c << 6) | (n & 0x3F);
  }
  return c;
}

char32_t first_of(std::string_view s) { return decode_at(s, 0); }

char32_t last_of(std::string_view s) {
  // Wraps around on an empty text, so join_with_space tests both texts for emptiness before it
  // calls this.
  std::size_t i = s.size() - 1;
  // Back to the lead byte, at most three continuation bytes.
  for (int k = 0; k < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++k) --i;
  return decode_at(s, i);
}

}  // namespace

// "ab" and "cd" give "ab cd", but "ab\n" and "cd" stay "ab\ncd", and an empty side adds no space.
std::string join_with_space(std::string_view a, std::string_view b) {
  std::string joined;
  joined.reserve(a.size() + b.size() + 1);
  joined.append(a);
  if (!a.empty() && !b.empty() && !joins_as_space(last_of(a)) && !joins_as_space(first_of(b))) joined += ' ';
  joined.append(b);
  return joined;
}

Draft join_drafts(const Draft& a, const Draft& b) {
  return Draft{join_with_space(a.dictation, b.dictation), join_with_space(a.speech, b.speech)};
}

// A late report of an older failure changes nothing, since the newer failed texts already stand
// for it.
void HeldTexts::not_written(Mark at, Draft draft) {
  std::lock_guard lock(mutex_);
  const bool newer_failed = std::any_of(entries_.begin(), entries_.end(),
                                        [&](const Entry& e) { return !e.unread && before(at, e.at); });
  if (newer_failed) return;
  Entry entry{at, std::move(draft), false};
  // Room first: a failed allocation leaves what was held as it was.
  entries_.reserve(entries_.size() + 1);
  // An equal mark goes too, so reporting the same write twice leaves one entry. What remains is
  // later and unread, which is why the new entry belongs in front.
  std::erase_if(entries_, [&](const Entry& e) { return !before(at, e.at); });
  entries_.insert(entries_.begin(), std::move(entry));
}

void HeldTexts::written(Mark at) {
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& e) { return !before(at, e.at); });
}

void HeldTexts::hand_over(Mark at, Draft draft) {
  std::lock_guard lock(mutex_);
  // Failed texts of a later write stand for these already.
  const bool stood_for = std::any_of(entries_.begin(), entries_.end(),
                                     [&](const Entry& e) { return !e.unread && before(at, e.at); });
  if (stood_for) return;
  const bool newer_own = std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) {
    return e.unread && e.at.page == at.page && before(at, e.at);
  });
  if (newer_own) return;
  // Worked out before the move below empties the draft.
  const bool blank = text::is_blank(draft.dictation) && text::is_blank(draft.speech);
  Entry entry{at, std::move(draft), true};
  entries_.reserve(entries_.size() + 1);
  // Comes before the blank test, so a blank hand-over withdraws the page's earlier one and leaves
  // nothing in its place.
  std::erase_if(entries_, [&](const Entry& e) { return e.unread && e.at.page == at.page; });
  if (blank) return;
  // Placed before the first later entry; a failed write with the same mark stays ahead of it.
  const auto place = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return before(at, e.at); });
  entries_.insert(place, std::move(entry));
}

// Returns pointers into entries_, valid only while the caller holds the mutex.
std::vector<const HeldTexts::Entry*> HeldTexts::for_page_locked(std::uint64_t page) const {
  std::vector<const Entry*> joined;
  for (const auto& e : entries_) {
    // The page's own hand-overs are in its fields; a later page's are not
    // this one's to show.
    if (e.at.page > page || (e.unread && e.at.page == page)) continue;
    // A failed write stands for everything before it, the disk's draft included.
    if (!e.unread) joined.clear();
    joined.push_back(&e);
  }
  return joined;
}

// False only when a failed write leads the list, because join_over then ignores the disk's draft.
bool HeldTexts::needs_disk(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  const auto joined = for_page_locked(page);
  return joined.empty() || joined.front()->unread;
}

bool HeldTexts::holds_for(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  return !for_page_locked(page).empty();
}

std::optional<HeldTexts::Mark> HeldTexts::newest_for(std::uint64_t page) const {
  std::lock_guard lock(mutex_);
  const auto joined = for_page_locked(page);
  if (joined.empty()) return std::nullopt;
  return joined.back()->at;
}

std::optional<Draft> HeldTexts::over(std::uint64_t page, const std::optional<Draft>& disk) const {
  std::lock_guard lock(mutex_);
  return join_over(for_page_locked(page), disk);
}

// Takes mark and texts under one lock, so no entry can slip in between them as it could between
// newest_for() and over().
std::optional<HeldTexts::Joined> HeldTexts::joined_for(std::uint64_t page, const std::optional<Draft>& disk) const {
  std::lock_guard lock(mutex_);
  const auto joined = for_page_locked(page);
  if (joined.empty()) return std::nullopt;
  return Joined{joined.back()->at, join_over(joined, disk)};
}

std::optional<Draft> HeldTexts::join_over(const std::vector<const Entry*>& joined, const std::optional<Draft>& disk) {
  std::optional<Draft> result;
  if (joined.empty() || joined.front()->unread) result = disk;
  // With "a" on disk and "b" handed over the result is "a b"; with no disk draft it is "b" alone.
  // A blank failed write still hides the disk's draft, and the result is then none.
  for (const Entry* e : joined) result = e->unread && result ? join_drafts(*result, e->draft) : e->draft;
  if (result && text::is_blank(result->dictation) && text::is_blank(result->speech)) return std::nullopt;
  return result;
}

std::optional<HeldTexts::Writable> HeldTexts::writable() const {
  std::lock_guard lock(mutex_);
  // A failed write at the back is also the front, so it is the only entry; any hand-over still
  // unread holds the write back.
  if (entries_.empty() || entries_.back().unread) return std::nullopt;
  return Writable{entries_.back().at, entries_.back().draft};
}

// Unlike holds_for(), does not count a failed write of blank texts.
bool HeldTexts::holds_texts() const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) {
    return !text::is_blank(e.draft.dictation) || !text::is_blank(e.draft.speech);
  });
}

bool HeldTexts::holds_unread() const {
  std::lock_guard lock(mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const Entry& e) { return e.unread; });
}

}  // namespace talvio
