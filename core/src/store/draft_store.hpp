// The draft: the two texts on screen (dictation field, read-aloud field)
// carried over an update restart or the end of a page in one sealed file
// "draft.tlvd". The page reads it back and from then on writes its own texts
// over it; a draft that can never be used is moved aside, unless the
// credential store itself failed or the file could not be read (then a
// later read may still succeed).
//
// Texts the user typed must not be lost to a data folder that refuses the
// write (full, read-only, a folder in the file's place): the draft then goes
// to "draft.tlvd" in the spare folder (spare_folder.hpp). Of the two files,
// the newer one that can be read is the draft (the spare one only while it
// is newer than a readable one in the data folder, or that one is missing or
// cannot be read); a save to the data folder removes a spare draft, and the
// next start moves a newer readable one back.
//
// A file that cannot be read (damaged, undecryptable, refused by the disk,
// too large to be a draft, a link or anything but a regular file) is moved
// aside to "draft.tlvd.unreadable-<seconds>" in its own folder, never
// deleted (only the newest few moved aside are kept), and never replaces or
// removes a readable draft. A key that is missing from or broken in the
// credential store is the store's fault, not the file's: the file stays.
//
// Nothing unread is written over: a save puts its file under a name only
// when nothing is there or what is there is a file this store has read or
// written itself; any other file there is moved aside first, and when that
// fails the save does not write there (the spare folder takes the texts).
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
#include "store/file_io.hpp"
#include "store/sealed.hpp"
#include "store/spare_folder.hpp"
#include "store/store_errors.hpp"
#include "util/result.hpp"

namespace talvio {

struct Draft {
  std::string dictation;
  std::string speech;
  bool operator==(const Draft&) const = default;
};

// Read from an object with string members "dictation" and "speech" (others
// ignored) or an array of exactly two strings; written as the compact object.
inline auto json_record(json::tag_t<Draft>) {
  return json::record<Draft>("Draft", json::field("dictation", &Draft::dictation),
                             json::field("speech", &Draft::speech));
}

// The largest compact JSON form a draft's file holds, and so the largest
// file that can be a draft: room for each of the two fields to hold a whole
// text file of the largest size read aloud (4 MiB) with every byte escaped
// six bytes long (48 MiB), rounded up. A save of larger texts is refused
// (they stay with the caller) rather than written as a file that no read
// takes; a larger file is set aside by its size without being read.
inline constexpr std::size_t DRAFT_MAX_JSON_BYTES = std::size_t(64) << 20;
inline constexpr std::size_t DRAFT_MAX_FILE_BYTES = DRAFT_MAX_JSON_BYTES + kSealedOverhead;

std::string draft_json(const Draft& draft);
// The refusal of texts whose compact JSON is `json_bytes` long, over
// DRAFT_MAX_JSON_BYTES.
DraftError draft_too_large(std::size_t json_bytes);
// A whole JSON text (white space may follow the value); the error is the
// reader's message.
Result<Draft, std::string> read_draft_text(std::string_view text);
// An already parsed value (the command argument).
Result<Draft, std::string> read_draft_value(const nlohmann::ordered_json& value);

class DraftStore {
 public:
  // `spare_root`: the spare folder (none when empty), where the draft has
  // the same file name as `path`.
  DraftStore(std::filesystem::path path, DataKey key, std::filesystem::path spare_root = {});

  // Stores the draft as given, or deletes the file (in both places) when
  // both texts are blank. When the data folder refuses the write the draft
  // goes to the spare folder. A failure leaves the previous draft untouched;
  // when both places fail the error is the data folder's, with the spare
  // folder's failure added to its text. A file in either place that this
  // store has neither read nor written (a draft a failed read left where it
  // was, one of an earlier run never read) is moved aside, not written over
  // nor deleted; when it cannot be moved, that place is not written. Texts
  // whose file would pass DRAFT_MAX_FILE_BYTES are refused (TooLarge,
  // nothing written). Success means one place holds the texts, also when its folder
  // could not be flushed afterwards (logged).
  Status<DraftError> save(const Draft& draft);
  // The draft, none when there is none, leaving its file where it is
  // (moved aside only when it cannot be read): a page that dies before it
  // has written its own texts loses nothing. Never more than
  // DRAFT_MAX_FILE_BYTES is read, and a link is not followed. With no
  // readable draft in either place the error says why: the credential
  // store's failure (Crypto with a KeyStore, MissingKey or WrongKeyLength
  // error; the file stays), a folder in the draft's place (Io), or once, the
  // reason a file was moved aside (Crypto Undecryptable, Damaged, or Io for
  // a file the disk refused, too large, a link or not a regular file; the
  // same error when it could not be moved). May be called again, after a
  // failure, to get what is there now.
  Result<std::optional<Draft>, DraftError> read();

  // At a start: a readable spare draft newer than a readable one in the data
  // folder (or with none there, or one that can never be read, which is
  // moved aside) is moved over it; an older one is removed. One that cannot
  // be moved, or whose data-folder rival could not be read just now, stays
  // and is read from there; one that can never be read is moved aside.
  SpareGathering gather();

  const std::filesystem::path& path() const { return path_; }
  // The draft's file in the spare folder; empty when there is none.
  std::filesystem::path spare_path() const;

 private:
  struct Probe;
  // Deletes a file of this store's; one it has not read nor written is
  // moved aside instead (and left when that fails).
  Status<DraftError> discard(const std::filesystem::path& file);
  // Whether a save may put its file at `file`: nothing there, a folder
  // (the write fails by itself), or a file this store knows; any other file
  // is moved aside first, and false when it could not be.
  bool clear_way(const std::filesystem::path& file);
  // The file this store last read or wrote at `file` (one of its two places).
  std::optional<FileId>& known(const std::filesystem::path& file);
  void note_written(const std::filesystem::path& file);
  // Reads and opens one file, changing nothing.
  Probe probe_locked(const std::filesystem::path& file) const;
  // Moves a file that can never be read out of the way, and logs it; false
  // when it could not be moved.
  static bool set_aside(const Probe& p);
  // Whether `a` was changed after `b`; a file whose time is unknown (not a
  // regular file itself) counts as the oldest.
  static bool newer(const Probe& a, const Probe& b);
  bool spare_usable() const;

  std::filesystem::path path_;
  DataKey key_;
  std::filesystem::path spare_root_;
  std::mutex lock_;
  // Under lock_: what lay in each place when this store last read it
  // (readable) or wrote it; none when it holds nothing known.
  std::optional<FileId> known_main_;
  std::optional<FileId> known_spare_;
  // The file in each place that could not be moved aside, once logged.
  std::optional<FileId> unmovable_main_;
  std::optional<FileId> unmovable_spare_;
};

}  // namespace talvio
