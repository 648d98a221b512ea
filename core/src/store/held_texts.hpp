// The texts of the page's two fields that no write could put on disk, held
// in memory as the recordings are: a page that ends (reloaded, its render
// process dead) hands them to the next page's take, a later write or a
// retry puts them on disk, and the program's end names them while they are
// still held.
//
// Each write comes from a page (pages are numbered in the order they are
// shown) and arrives at a moment (a number that only grows); together they
// order the writes. Two kinds of texts are held:
//
// - a write that failed (both folders refused it, or the credential store
//   did): the page had read the draft and joined it into its fields, so its
//   texts stand for everything before them, on disk or held;
// - texts a page hands over before it has read the draft (the read waits on
//   the credential store): they must never be written over the unread
//   draft, only joined after it once it has been read.
//
// A take by a page answers the draft the page should put in front of its
// fields: the newest failed write's texts (no disk read needed) or the draft
// on disk, with every later unread hand-over joined after it; the asking
// page's own hand-overs are left out (its fields hold them). Nothing is
// dropped by a take: the texts stay held until a write that holds them lands.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/draft_store.hpp"

namespace talvio {

// a, then b; one space between them unless either is empty, a ends in white
// space or b begins with it (the page's own rule for putting a restored
// text in front of a field's).
std::string join_with_space(std::string_view a, std::string_view b);
// Field by field.
Draft join_drafts(const Draft& a, const Draft& b);

class HeldTexts {
 public:
  // Where a write stands among the others.
  struct Mark {
    std::uint64_t page = 0;
    std::uint64_t arrival = 0;
    bool operator==(const Mark&) const = default;
  };

  // A write made at `at` reached no disk: its texts are held in place of
  // every earlier one (they hold those). Ignored when newer failed texts are
  // held already.
  void not_written(Mark at, Draft draft);
  // A write made at `at` landed: every texts held from before it are on
  // disk with it (a page writes only after it has read and joined them).
  void written(Mark at);
  // Texts of `at.page` handed over before that page read the draft; the
  // page's earlier hand-over is replaced. Blank texts add nothing to the
  // draft and are not held.
  void hand_over(Mark at, Draft draft);

  // What a take by `page` answers, given the draft on disk. `needs_disk`
  // says whether the disk's draft matters at all (false when failed texts
  // stand for it); `over` lays the held texts over it.
  bool needs_disk(std::uint64_t page) const;
  std::optional<Draft> over(std::uint64_t page, const std::optional<Draft>& disk) const;
  // Whether anything is held that the take of `page` would join, and the
  // newest mark of it (none when nothing is).
  bool holds_for(std::uint64_t page) const;
  std::optional<Mark> newest_for(std::uint64_t page) const;

  // What a write in place of the take of `page` puts on disk: `over` (none
  // when it is blank: the disk's draft goes), and the newest mark of what it
  // joined, which the write calls written() with once it landed. Texts
  // handed over unread are written this way once the draft can be read.
  // None when nothing is held that the take of `page` joins.
  struct Joined {
    Mark at;
    std::optional<Draft> draft;
  };
  std::optional<Joined> joined_for(std::uint64_t page, const std::optional<Draft>& disk) const;

  // The newest texts, when they may be written as they are (failed texts
  // with no hand-over after them): a retry writes them and then calls
  // written() with their mark.
  struct Writable {
    Mark at;
    Draft draft;
  };
  std::optional<Writable> writable() const;

  // Whether texts that are not blank are held (the program's end names
  // them as lost), and whether any of them were handed over unread.
  bool holds_texts() const;
  bool holds_unread() const;

 private:
  struct Entry {
    Mark at;
    Draft draft;
    bool unread = false;
  };
  static bool before(const Mark& a, const Mark& b) {
    return a.page != b.page ? a.page < b.page : a.arrival < b.arrival;
  }
  // The entries a take by `page` joins, oldest first.
  std::vector<const Entry*> for_page_locked(std::uint64_t page) const;
  // `joined` laid over `disk` (over's rule).
  static std::optional<Draft> join_over(const std::vector<const Entry*>& joined, const std::optional<Draft>& disk);

  mutable std::mutex mutex_;
  // Oldest first; at most one failed write, and only at the front.
  std::vector<Entry> entries_;
};

}  // namespace talvio
