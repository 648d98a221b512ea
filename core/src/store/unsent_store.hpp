// The kept (unsent) recordings: each one a sealed WAV file "{id}.tlva" in
// the folder "unsent" of the data folder. The id "{createdAt}-{ms}-{n}"
// carries everything the list shows, so listing decrypts nothing; it only
// looks at each file's kind, size and first four bytes, since a name alone
// proves nothing about what lies under it.
//
// A recording is kept to be safe from loss, so a data folder that refuses
// the write (full, read-only, over quota) must not lose it: the same file
// then goes to the folder of that name in the spare folder
// (spare_folder.hpp), and the store lists, reads and removes recordings in
// either place. Ids are unique across both places, so a file moves back
// under its own name. The next start gathers them into the data folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "store/sealed.hpp"
#include "store/spare_folder.hpp"
#include "store/store_errors.hpp"
#include "util/result.hpp"

namespace talvio {

inline constexpr std::string_view UNSENT_EXTENSION = "tlva";

struct UnsentId {
  std::uint64_t created_at;
  std::uint64_t ms;
  std::uint64_t n;
  bool operator==(const UnsentId&) const = default;
};

// Three unsigned decimal numbers (each an optional "+" and digits, at most
// 2^64-1, leading zeros allowed) joined by "-"; anything else is refused.
// This grammar is what keeps an id from naming a path outside the folder.
std::optional<UnsentId> parse_unsent_id(std::string_view id);

// round(max(seconds, 0) * 1000), halves away from zero, saturated at
// 2^64-1; NaN gives 0.
std::uint64_t unsent_milliseconds(double seconds);

// The sizes a kept recording's file can have for the length its id states.
// A recording is a 16 kHz mono 16-bit WAV (44-byte header), but one whose
// encoding failed is held, and so may be kept, at the capture's own rate:
// still mono 16-bit (the capture folds every channel into one), at up to the
// sound server's highest rate. The id's length is rounded to whole
// milliseconds, which adds half a millisecond of samples; a few samples more
// cover a resampler's rounding. Anything outside these sizes is not a
// recording of that length (junk, a file cut short, a sparse giant) and is
// neither listed nor read.
inline constexpr std::uint64_t UNSENT_MAX_CAPTURE_RATE = 384000;  // PA_RATE_MAX
inline constexpr std::uint64_t UNSENT_WAV_HEADER = 44;
struct UnsentFileSizes {
  std::uint64_t min;
  std::uint64_t max;
};
UnsentFileSizes unsent_file_sizes(std::uint64_t ms);

// What list_with_problems found: the recordings it could list, and the
// first folder it could not (none when both could be listed).
struct UnsentListing {
  std::vector<UnsentRecording> recordings;
  std::optional<UnsentError> error;
  // Files under a recording's name that are not one (of another kind, a
  // link, of a size that does not fit, not a sealed file); never listed.
  std::size_t refused = 0;
};

class UnsentStore {
 public:
  // `spare_root`: the spare folder (none when empty); this store's files
  // lie in its subfolder named like `dir` ("unsent").
  UnsentStore(std::filesystem::path dir, DataKey key, std::filesystem::path spare_root = {});

  // Seals and writes the WAV bytes under the first id free in both places
  // (its number counted from `first_n`: a recording already listed under an
  // id keeps that id when it is free): into `dir`, or, when that write
  // fails, into the spare folder. A sealing failure writes nothing anywhere.
  // When both writes fail the error is the data folder's, with the spare
  // folder's failure added to its text.
  Result<UnsentRecording, UnsentError> keep(std::string_view wav, double seconds, std::uint64_t created_at,
                                            std::uint64_t first_n = 0);
  // Oldest first (by createdAt, then n), from both places (an id found in
  // both is listed once); a missing folder gives no entries. A spare folder
  // that is not private to the user is not looked into. Only regular files
  // (never a link) of a size that fits their id's length and that begin like
  // a sealed file are listed; nothing is decrypted.
  Result<std::vector<UnsentRecording>, UnsentError> list() const;
  // The same, but a folder that cannot be listed does not hide what the
  // other one holds: every recording that could be listed, with the error.
  UnsentListing list_with_problems() const;
  // The WAV bytes of one recording, from whichever place holds one that
  // passes the listing's checks; never more bytes than the id's length
  // allows are read. A file that does not open with the key at hand stays
  // where it is and stays listed (a recording sealed with a key the
  // credential store lost opens again once that key is back); the log names
  // it once. Only the user's delete removes a recording.
  Result<std::string, UnsentError> read(std::string_view id) const;
  // Removes the recording from both places; an id that names no recording
  // in either is NoRecording (a file under its name that is not one stays).
  // The copies of it that an earlier version set aside go first (those the
  // gathering showed to be copies, and those byte for byte the same), so
  // that no later start lists it again.
  Status<UnsentError> remove(std::string_view id) const;

  // Moves every recording of the spare folder into `dir` (at a start):
  // renamed when possible, else copied and the original removed. One that
  // cannot be moved (the data folder still refuses) stays where it is and
  // stays listed. A name taken in `dir` by the same bytes (a move cut short)
  // only loses its spare copy; by other bytes, the recording moves under
  // the next free id. A file under a recording's name that is not one stays
  // where it is, counted as left and refused, and named in the problem.
  // Recordings that an earlier version moved aside ("{id}.tlva.unreadable-
  // <seconds>") are first listed again under their id (or the next free
  // one), in the folder they lie in; one that is another copy of a
  // recording listed in either place stays aside, named once in the log,
  // until that recording goes: removed (remove), or moved here from the
  // spare folder, when the copy is removed with it.
  SpareGathering gather();

  const std::filesystem::path& dir() const { return dir_; }
  // The key its files are sealed with.
  const DataKey& key() const { return key_; }
  // The folder of this store's files in the spare folder; empty when there
  // is no spare folder.
  std::filesystem::path spare_dir() const;

 private:
  Result<std::filesystem::path, UnsentError> unsent_path(std::string_view id) const;
  // The spare folder of the files, when it is there and private.
  std::optional<std::filesystem::path> readable_spare_dir() const;
  bool name_taken(const std::string& file_name) const;
  // How many were listed again; takes keep_lock_ for each rename.
  std::size_t list_set_aside_again(const std::filesystem::path& folder);
  // The listed recording (in either place) that `file`, a recording of
  // `id`'s length, is another copy of: the same sealed bytes, or bytes that
  // both open to the same sound. None when that cannot be shown. A
  // recording removed while the set-aside files are judged counts as
  // listed, by the bytes it had.
  std::optional<std::filesystem::path> listed_copy(const std::filesystem::path& file, const UnsentId& id) const;
  // Takes copies_lock_: whether `from`, set aside and found to be a copy of
  // the listed recording `copy`, stays aside as its copy (or went with it,
  // removed meanwhile); false when `copy` went some other way meanwhile and
  // `from` is to be listed again.
  bool kept_as_copy(const std::filesystem::path& from, const UnsentId& id, const std::filesystem::path& copy) const;
  // Under copies_lock_: removes the set-aside copies of the recording
  // `file` (of `id`'s length), judged so by the gathering or byte for byte
  // the same; while set-aside files wait to be judged, the recording's
  // bytes are kept for that (gone_while_judging_).
  Status<UnsentError> remove_copies_of(const std::filesystem::path& file, const UnsentId& id) const;
  // Under copies_lock_: the recording `file` moved; its judged copies go.
  void drop_copies_of(const std::filesystem::path& file) const;
  UnsentError io_error(const std::error_code& ec) const;

  std::filesystem::path dir_;
  DataKey key_;
  std::filesystem::path spare_root_;
  // Held by keep from choosing the name until the file is written, and by
  // gather while it moves files, so no two files are given one id.
  std::mutex keep_lock_;
  // The files that did not open, and the copies left aside, already named
  // in the log (by path and identity: another file under the name is named
  // again).
  mutable std::mutex told_lock_;
  mutable std::set<std::tuple<std::string, unsigned long long, unsigned long long>> told_;

  // What the gathering found of set-aside copies, for a removal to take
  // them along. Never held while a file is opened with the key (that may
  // wait for the credential store), so a removal never waits for it.
  struct AsideCopy {
    std::filesystem::path path;
    unsigned long long device;
    unsigned long long inode;
  };
  struct Removed {
    std::filesystem::path path;
    std::string sealed;
  };
  mutable std::mutex copies_lock_;
  // By the path of the listed recording they copy.
  mutable std::map<std::string, std::vector<AsideCopy>> copies_;
  // Set-aside files may still be judged: from the start until the first
  // gathering has judged them, and while a later one does.
  mutable bool judging_ = true;
  // Recordings removed meanwhile beside set-aside files of their length
  // not yet shown to be copies: judged against these bytes, they go too.
  mutable std::vector<Removed> gone_while_judging_;
};

}  // namespace talvio
