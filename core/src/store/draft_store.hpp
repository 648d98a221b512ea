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
// A file that can never be read (damaged, sealed with a key that is gone) is
// moved aside to "draft.tlvd.unreadable-<seconds>" in its own folder, never
// deleted, and never replaces or removes a readable draft.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "json/record.hpp"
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

std::string draft_json(const Draft& draft);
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
  // folder's failure added to its text.
  Status<DraftError> save(const Draft& draft);
  // The draft, none when there is none, leaving its file where it is
  // (moved aside only when it can never be read): a page that dies before it
  // has written its own texts loses nothing. With no readable draft in
  // either place the error says why: the credential store's failure (Crypto
  // with a KeyStore error), the disk's (Io), or once, the reason a file was
  // moved aside.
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
  Status<DraftError> remove(const std::filesystem::path& file);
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
};

}  // namespace talvio
